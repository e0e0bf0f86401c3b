// The settings window's logic against the stand-in shell: what each section reads, sends and
// shows, including the failures that must put things back as they were.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import { locale, setLanguage } from '$lib/i18n';
import { notices } from '$lib/notices';
import { theme } from '$lib/theme';
import { WINDOW_SYNC_EVENT } from '$lib/window_sync';
import { shownSection } from '$lib/settings/sections';
import { SettingsForm, WEBSITE_ICONS_EVENT } from '$lib/settings/form';
import { MasterPasswordChange } from '$lib/settings/master_password';
import { cleanCode, TwoFactorSection } from '$lib/settings/two_factor';
import { PasskeySection } from '$lib/settings/passkeys';
import { deviceName, deviceTypeKey, statusLineKey } from '$lib/settings/sync_devices';
import { AccountSection, DELETED_CLOSE_DELAY_MS } from '$lib/settings/account';
import { lastCheckText } from '$lib/settings/about';
import { lockKeyPressed } from '$lib/settings/keyboard';
import { registeredKey } from '$lib/settings/shortcuts';
import { RecoveryCodeSection } from '$lib/settings/recovery_code';
import type { SyncState } from '$lib/stores/sync';
import type { SyncWindow } from '$lib/vault/sync_window';

const lastNotice = () => get(notices).at(-1)?.text ?? '';
const broadcasts = () => ipc.callsOf('shell:emit').filter((c) => c.event === WINDOW_SYNC_EVENT).map((c) => (c.payload as { message: unknown }).message);

beforeEach(() => {
	locale.set('en');
	notices.set([]);
});
afterEach(() => vi.useRealTimers());

// A vault whose settings table holds `stored`; every read and write goes through it.
function settingsBackend(stored: Record<string, string> = {}, timeout = 300) {
	const table = { ...stored };
	ipc.reset({
		get_setting: ({ key }: { key: string }) => table[key] ?? null,
		set_setting: ({ key, value }: { key: string; value: string }) => {
			table[key] = value;
			return null;
		},
		get_auto_lock_timeout: () => timeout,
		set_auto_lock_timeout: () => null,
		is_biometric_available: () => false,
		update_native_language: () => null
	});
	return table;
}

async function loaded(stored: Record<string, string> = {}, timeout = 300) {
	const table = settingsBackend(stored, timeout);
	const form = new SettingsForm();
	await form.load();
	return { form, table };
}

describe('the sections', () => {
	it.each([
		['security', 'security'],
		['sync', 'sync'],
		['data', 'data'],
		// Hidden sections and names the page does not know open the general section.
		['sharing', 'general'],
		['emergency', 'general'],
		['Security', 'general'],
		['advanced', 'general'],
		[null, 'general']
	])('%s shows %s', (asked, shown) => expect(shownSection(asked)).toBe(shown));
});

describe('loading the settings', () => {
	it('fills every control with its default when nothing is stored', async () => {
		const { form } = await loaded({}, 300);
		expect(form.values).toEqual({
			theme: 'system',
			locale: 'en',
			clearClipboard: true,
			clipboardDelay: '20',
			biometric: false,
			autoCheckUpdates: true,
			lockShortcut: true,
			websiteIcons: true,
			autoLockMinutes: 5,
			biometricAvailable: false
		});
		// Read together, each once.
		const keys = ipc.callsOf('get_setting').map((c) => c.key).sort();
		expect(keys).toEqual(['auto_check_updates', 'biometric', 'clear_clipboard', 'clipboard_clear_delay', 'language', 'locale', 'lock_shortcut', 'theme', 'website_icons']);
	});

	it('reads stored values, and unknown ones as their defaults', async () => {
		const { form } = await loaded({ theme: 'dark', clear_clipboard: 'false', clipboard_clear_delay: '120', auto_check_updates: 'false', lock_shortcut: 'false', website_icons: 'false', biometric: 'true' }, 0);
		expect(form.values).toMatchObject({ theme: 'dark', clearClipboard: false, clipboardDelay: '120', autoCheckUpdates: false, lockShortcut: false, websiteIcons: false, biometric: true, autoLockMinutes: 0 });
		const odd = await loaded({ theme: 'purple', clipboard_clear_delay: '-5' }, 90);
		expect(odd.form.values).toMatchObject({ theme: 'system', clipboardDelay: '20', autoLockMinutes: 1 });
	});

	it('moves the older language setting to the new key and switches to it', async () => {
		const { form, table } = await loaded({ language: 'zh' });
		expect(get(locale)).toBe('zh');
		expect(form.values?.locale).toBe('zh');
		await vi.waitFor(() => expect(table.locale).toBe('zh'));
		// With a "locale" stored, the older key is left alone.
		locale.set('en');
		const both = await loaded({ language: 'zh', locale: 'en' });
		expect(both.form.values?.locale).toBe('en');
		expect(ipc.callsOf('set_setting')).toEqual([]);
	});

	it('says the settings are unavailable when a read fails, and loads again on retry', async () => {
		settingsBackend();
		ipc.handle('get_auto_lock_timeout', () => Promise.reject({ code: 'session_locked', message: 'vault is locked' }));
		const form = new SettingsForm();
		await form.load();
		expect(get(form.state)).toEqual({ status: 'failed' });
		ipc.handle('get_auto_lock_timeout', () => 60);
		await form.load();
		expect(form.values?.autoLockMinutes).toBe(1);
	});
});

describe('saving a control', () => {
	it.each([
		[1, 60],
		[5, 300],
		[30, 1800],
		// "Never" turns the auto-lock off.
		[0, 0]
	])('sends %i minutes of auto-lock as %i seconds', async (minutes, seconds) => {
		const { form } = await loaded({}, 60 * (minutes === 5 ? 15 : 5));
		expect(await form.change('autoLockMinutes', minutes)).toBe(true);
		expect(ipc.callsOf('set_auto_lock_timeout')).toEqual([{ seconds }]);
	});

	it('puts the old theme back and says so when the save fails', async () => {
		const { form } = await loaded({ theme: 'light' });
		theme.set('light');
		ipc.handle('set_setting', () => Promise.reject({ code: 'database_error', message: 'disk I/O error' }));
		const saving = form.change('theme', 'dark');
		// Shown at once, before the answer.
		expect(form.values?.theme).toBe('dark');
		expect(get(theme)).toBe('dark');
		expect(await saving).toBe(false);
		expect(form.values?.theme).toBe('light');
		expect(get(theme)).toBe('light');
		expect(lastNotice()).toContain('Failed to save setting');
		expect(broadcasts()).toEqual([]);
	});

	it('names the lock time-out when its save fails', async () => {
		const { form } = await loaded();
		ipc.handle('set_auto_lock_timeout', () => Promise.reject({ code: 'session_locked', message: 'vault is locked' }));
		expect(await form.change('autoLockMinutes', 1)).toBe(false);
		expect(form.values?.autoLockMinutes).toBe(5);
		expect(lastNotice()).toContain('Failed to save lock timeout');
	});

	it('ignores a second change of a control while the first is being saved', async () => {
		const { form, table } = await loaded();
		const slow = ipc.deferred();
		ipc.handle('set_setting', ({ key, value }: { key: string; value: string }) => slow.promise.then(() => ((table[key] = value), null)));
		const first = form.change('clipboardDelay', '60');
		expect(form.isBusy('clipboardDelay')).toBe(true);
		expect(await form.change('clipboardDelay', '120')).toBe(false);
		// Another control is not held up.
		ipc.handle('set_auto_lock_timeout', () => null);
		expect(await form.change('autoLockMinutes', 15)).toBe(true);
		slow.resolve(null);
		expect(await first).toBe(true);
		expect(table.clipboard_clear_delay).toBe('60');
		expect(form.isBusy('clipboardDelay')).toBe(false);
	});

	it('tells the other window of the theme, the language, the lock shortcut and site icons', async () => {
		const { form, table } = await loaded();
		const iconEvents: unknown[] = [];
		window.addEventListener(WEBSITE_ICONS_EVENT, (e) => iconEvents.push((e as CustomEvent).detail));
		await form.change('theme', 'dark');
		await form.change('locale', 'zh');
		await form.change('lockShortcut', false);
		await form.change('websiteIcons', false);
		expect(table).toMatchObject({ theme: 'dark', locale: 'zh', lock_shortcut: 'false', website_icons: 'false' });
		expect(get(locale)).toBe('zh');
		expect(ipc.callsOf('update_native_language').at(-1)).toEqual({ locale: 'zh' });
		expect(iconEvents).toEqual([false]);
		expect(broadcasts()).toEqual([
			{ kind: 'preference', key: 'theme', value: 'dark' },
			{ kind: 'preference', key: 'locale', value: 'zh' },
			{ kind: 'preference', key: 'lock_shortcut', value: 'false' },
			{ kind: 'preference', key: 'website_icons', value: 'false' }
		]);
		setLanguage('en');
	});
});

describe('changing the master password', () => {
	function strengthOf(scores: Record<string, number>) {
		ipc.handle('evaluate_password_strength', ({ pw }: { pw: string }) => ({ score: scores[pw] ?? 0 }));
	}

	it.each([
		['', 'correct horse battery', 'correct horse battery', 'Please enter current password'],
		['old password!', 'short', 'short', 'Master password must be at least 10 characters'],
		['old password!', 'correct horse battery', 'correct horse batterx', 'Passwords do not match'],
		['old password!', 'aaaaaaaaaaaa', 'aaaaaaaaaaaa', 'Password too weak, use a more complex password']
	])('refuses current %j, new %j, confirmation %j', async (current, next, confirm, text) => {
		ipc.reset();
		strengthOf({ 'correct horse battery': 4, aaaaaaaaaaaa: 2 });
		const change = new MasterPasswordChange();
		expect(await change.submit(current, next, confirm)).toBe(false);
		const s = get(change.state);
		expect(s.status === 'editing' && s.problem).toBeTruthy();
		const { translate } = await import('$lib/i18n');
		expect(translate((s as { problem: string }).problem)).toBe(text);
		expect(ipc.callsOf('master_password_change')).toEqual([]);
		change.dispose();
	});

	it('scores exactly the new password, then changes it and shows how many items went up', async () => {
		ipc.reset({ master_password_change: () => ({ items_uploaded: 42, key_generation: 2, new_revision: 9, new_enc_vault_key_b64: 'AA==' }) });
		strengthOf({ 'correct horse battery': 3 });
		const change = new MasterPasswordChange();
		expect(await change.submit('old password!', 'correct horse battery', 'correct horse battery')).toBe(true);
		expect(ipc.callsOf('evaluate_password_strength').map((c) => c.pw)).toEqual(['correct horse battery']);
		expect(ipc.callsOf('master_password_change')).toEqual([{ oldPassword: 'old password!', newPassword: 'correct horse battery' }]);
		expect(get(change.state)).toEqual({ status: 'changed', itemsUploaded: 42 });
		change.dispose();
	});

	it('says when the current password is wrong', async () => {
		ipc.reset({ master_password_change: () => Promise.reject({ code: 'wrong_password', message: 'wrong password' }) });
		strengthOf({ 'correct horse battery': 4 });
		const change = new MasterPasswordChange();
		expect(await change.submit('not it', 'correct horse battery', 'correct horse battery')).toBe(false);
		expect(get(change.state)).toEqual({ status: 'failed', text: 'The current master password is wrong' });
		change.dispose();
	});
});

describe('two-factor authentication', () => {
	it.each([
		['123456', '123456'],
		[' 123 456 ', '123456'],
		['12345', null],
		['1234567', null],
		['12a456', null]
	])('reads the code %j as %j', (text, code) => expect(cleanCode(text)).toBe(code));

	it('turns on with the code of the authenticator and shows the backup codes once', async () => {
		let enabled = false;
		ipc.reset({
			two_factor_status: () => ({ enabled, recovery_codes_remaining: enabled ? 10 : 0, confirmed_at: null }),
			two_factor_setup: () => ({ secret_base32: 'JBSWY3DPEHPK3PXP', otpauth_uri: 'otpauth://totp/Corvane:ann?secret=JBSWY3DPEHPK3PXP' }),
			two_factor_confirm: () => ((enabled = true), { recovery_codes: ['AAAA-1111', 'BBBB-2222'] })
		});
		const section = new TwoFactorSection();
		await section.load();
		expect(get(section.status)).toEqual({ status: 'ready', enabled: false, remaining: 0 });
		await section.startSetup();
		expect(get(section.step)).toMatchObject({ step: 'setup_scan', secret: 'JBSWY3DPEHPK3PXP' });
		await section.confirmSetup('12345');
		expect(get(section.error)).toEqual({ key: 'two_factor.invalid_code_format' });
		expect(ipc.callsOf('two_factor_confirm')).toEqual([]);
		await section.confirmSetup('123 456');
		expect(ipc.callsOf('two_factor_confirm')).toEqual([{ code: '123456' }]);
		expect(get(section.step)).toEqual({ step: 'codes', codes: ['AAAA-1111', 'BBBB-2222'], fresh: 'setup' });
		expect(get(section.status)).toEqual({ status: 'ready', enabled: true, remaining: 10 });
		section.dispose();
	});

	it('starts the set-up again when it expired', async () => {
		let round = 0;
		ipc.reset({
			two_factor_setup: () => ({ secret_base32: `SECRET${++round}`, otpauth_uri: 'otpauth://totp/x' }),
			two_factor_confirm: () => Promise.reject({ code: 'auth_request', message: { code: 'auth/two_factor_setup_expired', message: 'expired', retry_after_seconds: 0 } })
		});
		const section = new TwoFactorSection();
		await section.startSetup();
		await section.confirmSetup('123456');
		expect(ipc.callsOf('two_factor_setup')).toHaveLength(2);
		expect(get(section.step)).toMatchObject({ step: 'setup_scan', secret: 'SECRET2' });
		expect(get(section.error)).toEqual({ key: 'two_factor.setup_expired' });
		section.dispose();
	});

	it('holds the buttons back while the service asks to wait', async () => {
		ipc.reset({ two_factor_disable: () => Promise.reject({ code: 'auth_request', message: { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 30 } }) });
		const section = new TwoFactorSection();
		section.beginDisable();
		expect(await section.disable('pw')).toBe(false);
		expect(get(section.error)).toEqual({ key: 'two_factor.rate_limited' });
		expect(get(section.wait.remaining)).toBe(30);
		expect(await section.disable('pw')).toBe(false);
		expect(ipc.callsOf('two_factor_disable')).toHaveLength(1);
		section.dispose();
	});

	it('replaces the authenticator, and abandons a replacement left half-way', async () => {
		ipc.reset({
			two_factor_status: () => ({ enabled: true, recovery_codes_remaining: 2, confirmed_at: null }),
			two_factor_start_rotation: () => ({ rotation_id: 'r-1', secret_base32: 'NEWSECRET', otpauth_uri: 'otpauth://totp/new' }),
			two_factor_confirm_rotation: () => ({ enabled: true, recovery_codes_remaining: 2, confirmed_at: null }),
			two_factor_cancel_rotation: () => null
		});
		const section = new TwoFactorSection();
		await section.load();
		expect(section.lowCodes()).toBe(true);
		section.beginRotation();
		await section.startRotation('pw', '111 111');
		expect(ipc.callsOf('two_factor_start_rotation')).toEqual([{ password: 'pw', code: '111111' }]);
		await section.confirmRotation('222222');
		expect(ipc.callsOf('two_factor_confirm_rotation')).toEqual([{ rotationId: 'r-1', code: '222222' }]);
		expect(get(section.step)).toEqual({ step: 'rotated' });

		section.beginRotation();
		await section.startRotation('pw', '333333');
		section.close();
		expect(ipc.callsOf('two_factor_cancel_rotation')).toEqual([{ rotationId: 'r-1' }]);
		section.dispose();
	});

	it('copies the backup codes as a hidden value and saves them where the user chooses', async () => {
		ipc.reset({
			get_setting: ({ key }: { key: string }) => (key === 'clipboard_clear_delay' ? '60' : null),
			clipboard_copy: () => null,
			'shell:dialog_save': () => '/home/ann/codes.txt',
			two_factor_export: () => null
		});
		const section = new TwoFactorSection();
		expect(await section.copyCodes(['A', 'B'])).toBe(60);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: 'A\nB', clearAfterSecs: 60 }]);
		expect(await section.saveCodes(['A', 'B'])).toBe(true);
		expect(ipc.callsOf('shell:dialog_save')[0]).toMatchObject({ defaultPath: 'corvane-2fa-recovery-codes.txt' });
		expect(ipc.callsOf('two_factor_export')).toEqual([{ path: '/home/ann/codes.txt', recoveryCodes: ['A', 'B'] }]);
		ipc.handle('shell:dialog_save', () => null);
		expect(await section.saveCodes(['A'])).toBeNull();
		expect(ipc.callsOf('two_factor_export')).toHaveLength(1);
		section.dispose();
	});
});

describe('account passkeys', () => {
	it('adds one with a fresh request id, clearing the secrets before the request goes', async () => {
		const pending = ipc.deferred();
		ipc.reset({
			account_passkey_list: () => ({ available: true, credentials: [] }),
			account_passkey_add: () => pending.promise,
			cancel_account_passkey: () => null
		});
		const section = new PasskeySection(() => 'req-1');
		const fields = { name: ' YubiKey ', password: 'pw', code: '123 456' };
		const adding = section.add(fields);
		expect(fields).toEqual({ name: ' YubiKey ', password: '', code: '' });
		await vi.waitFor(() => expect(ipc.callsOf('account_passkey_add')).toEqual([{ name: 'YubiKey', password: 'pw', code: '123456', requestId: 'req-1' }]));
		// Closing the dialog abandons the ceremony it started.
		section.abandonAdd();
		expect(ipc.callsOf('cancel_account_passkey')).toEqual([{ requestId: 'req-1' }]);
		pending.reject({ code: 'auth_request', message: { code: 'auth/passkey_canceled', message: '', retry_after_seconds: 0 } });
		expect(await adding).toBe(false);
		expect(get(section.error)).toEqual({ key: 'passkeys.canceled' });
		section.dispose();
	});

	// Without a relying-party domain the service offers no passkeys: the section blames the
	// service, not this device.
	const offerCases: [unknown, boolean, boolean][] = [
		[{ available: false, rp_id: null, origins: null, credentials: [] }, false, false],
		[{ available: false, credentials: [] }, false, false],
		[{ available: false, rp_id: 'cloud.example', origins: ['https://cloud.example'], credentials: [] }, false, true],
		[{ available: true, rp_id: 'cloud.example', origins: ['https://cloud.example'], credentials: [] }, true, true]
	];
	it.each(offerCases)('list %j: available %s, offered by the service %s', async (answer, available, offered) => {
		ipc.reset({ account_passkey_list: () => answer });
		const section = new PasskeySection();
		await section.load();
		expect(get(section.list)).toMatchObject({ status: 'ready', available, offered });
		section.dispose();
	});

	it('renames and revokes, and reads the list again after each', async () => {
		ipc.reset({
			account_passkey_list: () => ({ available: true, credentials: [{ id: 'p1', name: 'Key', last_used_at: null }] }),
			account_passkey_rename: () => null,
			account_passkey_revoke: () => null
		});
		const section = new PasskeySection();
		expect(await section.rename('p1', '  ')).toBe(false);
		expect(await section.rename('p1', ' Desk key ')).toBe(true);
		const fields = { password: 'pw', code: '654321' };
		expect(await section.revoke('p1', fields)).toBe(true);
		expect(fields).toEqual({ password: '', code: '' });
		expect(ipc.callsOf('account_passkey_rename')).toEqual([{ id: 'p1', name: 'Desk key' }]);
		expect(ipc.callsOf('account_passkey_revoke')).toEqual([{ id: 'p1', password: 'pw', code: '654321' }]);
		expect(ipc.callsOf('account_passkey_list')).toHaveLength(2);
		section.dispose();
	});
});

describe('sync and devices', () => {
	const w = (over: Partial<SyncWindow> = {}): SyncWindow => ({ status: { state: 'idle', pending_changes: 0, last_sync: null }, statusError: null, conflictsError: null, syncing: false, ...over });
	const s = (state: SyncState['state']): SyncState => ({ state, wsConnected: true, errorMessage: null, reauth: null, devicesVersion: 0, conflicts: [] });
	it.each([
		['a failed status read first', w({ statusError: 'x', syncing: true }), s('error'), 'sync.status_unavailable'],
		['syncing', w({ syncing: true }), s('offline'), 'sync.syncing'],
		['offline', w(), s('offline'), 'sync.offline'],
		['an error', w(), s('error'), 'sync.error'],
		['pending changes', w({ status: { state: 'idle', pending_changes: 3, last_sync: '2026-01-01T00:00:00Z' } }), s('idle'), 'sync.pending_status'],
		['synced', w({ status: { state: 'idle', pending_changes: 0, last_sync: '2026-01-01T00:00:00Z' } }), s('idle'), 'sync.synced'],
		['never synced', w(), s('idle'), 'sync.ready']
	])('the status line for %s', (_what, win, state, key) => expect(statusLineKey(win, state)).toBe(key));

	it.each([
		[{ id: 'abcdef123', name: 'Work laptop', is_current: false }, 'Work laptop'],
		[{ id: 'abcdef123', name: '', is_current: true }, 'This computer'],
		[{ id: 'abcdef123', name: 'Default Device', is_current: true }, 'This computer'],
		[{ id: 'abcdef123', name: '  ', is_current: false }, 'Device ABCDEF']
	])('names the device %j %j', (device, name) => expect(deviceName(device)).toBe(name));

	it.each([
		['browser', 'sync.device_browser'],
		['mobile', 'sync.device_mobile'],
		['tablet', 'sync.device_tablet'],
		['desktop', 'sync.device_desktop'],
		['toaster', 'sync.device_desktop']
	])('the device type %s', (type, key) => expect(deviceTypeKey(type)).toBe(key));
});

describe('deleting the account', () => {
	it('needs the account e-mail typed, then tells the vault window to reload and closes', async () => {
		vi.useFakeTimers();
		ipc.reset({ get_account_info: () => ({ email: 'Ann@Example.com', email_verified: true, item_count: 3, device_count: 2 }), delete_account: () => null });
		const close = vi.fn();
		const account = new AccountSection(close);
		await account.load();
		expect(account.confirms('ann@example.org')).toBe(false);
		expect(await account.remove('ann@example.org')).toBeNull();
		expect(ipc.callsOf('delete_account')).toEqual([]);
		expect(account.confirms(' ann@example.com ')).toBe(true);
		expect(await account.remove(' ann@example.com ')).toBeNull();
		expect(get(account.state)).toEqual({ status: 'deleted' });
		expect(broadcasts()).toEqual([]);
		await vi.advanceTimersByTimeAsync(DELETED_CLOSE_DELAY_MS);
		expect(broadcasts()).toEqual([{ kind: 'reload' }]);
		expect(close).toHaveBeenCalledOnce();
	});

	it('keeps the account shown and says why when the deletion fails', async () => {
		ipc.reset({ get_account_info: () => ({ email: 'ann@example.com', email_verified: false, item_count: 0, device_count: 1 }), delete_account: () => Promise.reject({ code: 'network_error', message: 'timeout' }) });
		const account = new AccountSection(() => {});
		await account.load();
		const text = await account.remove('ann@example.com');
		expect(text).toContain('Failed to delete account');
		expect(get(account.state).status).toBe('ready');
	});
});

describe('the small parts', () => {
	const now = new Date('2026-05-01T12:00:00Z');
	it.each([
		[null, 'Last checked: never'],
		[new Date('2026-05-01T11:59:30Z'), 'Last checked: just now'],
		[new Date('2026-05-01T11:35:00Z'), 'Last checked: 25 min ago'],
		[new Date('2026-05-01T07:00:00Z'), 'Last checked: 5 h ago'],
		[new Date('2026-04-28T12:00:00Z'), 'Last checked: 3 days ago']
	])('the last update check %s', (last, text) => expect(lastCheckText(last, now)).toBe(text));

	const key = (over: Partial<Parameters<typeof lockKeyPressed>[0]> = {}) => ({ key: 'l', metaKey: false, ctrlKey: true, altKey: false, shiftKey: false, repeat: false, isComposing: false, ...over });
	it.each([
		['Ctrl+L', key(), true, true],
		['Cmd+L', key({ ctrlKey: false, metaKey: true, key: 'L' }), true, true],
		['with the shortcut off', key(), false, false],
		['with Shift', key({ shiftKey: true }), true, false],
		['with Alt', key({ altKey: true }), true, false],
		['repeated', key({ repeat: true }), true, false],
		['while composing', key({ isComposing: true }), true, false],
		['without a modifier', key({ ctrlKey: false }), true, false]
	])('the lock key %s', (_what, e, on, locks) => expect(lockKeyPressed(e, on)).toBe(locks));

	it('shows each global shortcut as checking, active, unavailable or unknown', () => {
		expect(registeredKey({ status: 'checking' }, 'show')).toBe('settings.shortcuts_checking');
		expect(registeredKey({ status: 'failed' }, 'lock')).toBe('settings.shortcuts_status_failed');
		expect(registeredKey({ status: 'ready', show: true, lock: false }, 'show')).toBe('settings.shortcuts_active');
		expect(registeredKey({ status: 'ready', show: true, lock: false }, 'lock')).toBe('settings.shortcuts_unavailable');
	});

	it('copies a new recovery code for 60 s and says "Copied" for 2 s', async () => {
		vi.useFakeTimers();
		ipc.reset({ setup_recovery_code: () => ({ recovery_code: 'RC-CODE', enc_recovery_key: [] }), clipboard_copy: () => null });
		const section = new RecoveryCodeSection();
		await section.generate();
		expect(await section.copy('RC-CODE')).toBe(true);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: 'RC-CODE', clearAfterSecs: 60 }]);
		expect(get(section.state)).toEqual({ status: 'shown', code: 'RC-CODE', copied: true });
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(section.state)).toEqual({ status: 'shown', code: 'RC-CODE', copied: false });
		section.dispose();
	});
});
