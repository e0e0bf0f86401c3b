import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import RecoveryCodeForm from '$lib/components/lock/RecoveryCodeForm.svelte';
import RegisterForm from '$lib/components/lock/RegisterForm.svelte';
import ResetPasswordScreen from '$lib/components/lock/ResetPasswordScreen.svelte';
import SignInForm from '$lib/components/lock/SignInForm.svelte';
import Welcome from '$lib/components/lock/Welcome.svelte';
import { DeepLinkHandler } from '$lib/deep_link';
import { SignIn, type KitClipboard } from '$lib/entry/sign_in';
import { locale } from '$lib/i18n';
import { app, AppStore } from '$lib/stores/app';
import { firstRunStep, signInPrefill } from '$lib/stores/entry';
import { sync } from '$lib/stores/sync';
import * as ipc from './mock_ipc';
import { button, close, exists, find, press, show, shows, submit, text, tick, type, until } from './screen';

const KEY = 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23';
const PASSWORD = 'correct horse battery';
const snapshot = { items: [{ id: '1', name: 'Bank', item_type: 'Login' }], folders: [] };
const failure = (code: string, message = '') => () => Promise.reject({ code, message });
const cloudRefusal = (code: string, retry = 0) => () => Promise.reject({ code: 'auth_request', message: { code, retry_after_seconds: retry } });

/** Strength answers by length: under 12 characters score 2, else 4. */
const strengthByLength = (args: { pw: string }) => ({ password: args.pw, score: args.pw.length < 12 ? 2 : 4, crack_time: '' });

beforeEach(() => {
	locale.set('en');
	app.setView('first_run');
	firstRunStep.set('welcome');
	signInPrefill.set(null);
	ipc.reset({
		evaluate_password_strength: strengthByLength,
		get_account_email: () => null,
		get_vault_snapshot: () => snapshot,
		get_sync_status: () => ({ state: 'idle' }),
		get_conflicts: () => [],
		cancel_pending_account_recovery: () => null,
		cancel_pending_recovery_code: () => null,
		cancel_pending_password_reset: () => null,
		clipboard_copy: () => null,
		record_frontend_event: () => null
	});
});
afterEach(() => {
	close();
	vi.useRealTimers();
});

/** Types a new password and lets its strength answer arrive. */
async function newPassword(field: string, confirmField: string, password: string, confirm = password) {
	type(field, password);
	type(confirmField, confirm);
	await vi.advanceTimersByTimeAsync(300);
}

describe('create account', () => {
	// e-mail, password, confirmation, strength answer, message
	const checks: [string, string, string, string, ((args: { pw: string }) => unknown) | null, string][] = [
		['the e-mail first', 'ann@example', 'abc', 'xyz', null, 'Please enter a valid email'],
		['then the length, before the strength', 'ann@example.com', 'abcdefghi', 'abcdefghi', strengthByLength, 'Master password must be at least 10 characters'],
		['then the confirmation', 'ann@example.com', 'abcdefghijklm', 'abcdefghijklM', strengthByLength, 'Passwords do not match'],
		['then the score: 10 characters with score 2', 'ann@example.com', 'abcdefghij', 'abcdefghij', strengthByLength, 'Password not strong enough'],
		['and no strength estimator refuses the password', 'ann@example.com', 'abcdefghijklm', 'abcdefghijklm', null, 'Strength check unavailable']
	];
	it.each(checks)('checks %s', async (_name, email, password, confirm, strength, message) => {
		vi.useFakeTimers();
		if (strength === null) ipc.reset({});
		else ipc.handle('evaluate_password_strength', strength);
		show(RegisterForm, { onback: () => {} });
		type('#register-email', email);
		await newPassword('#register-password', '#register-confirm', password, confirm);
		submit();
		expect(text()).toContain(message);
		expect(ipc.callsOf('register')).toEqual([]);
	});

	it('refuses while the strength answer is pending', () => {
		show(RegisterForm, { onback: () => {} });
		type('#register-email', 'ann@example.com');
		type('#register-password', 'abcdefghijklm');
		type('#register-confirm', 'abcdefghijklm');
		submit();
		expect(text()).toContain('Checking strength…');
		expect(ipc.callsOf('register')).toEqual([]);
	});

	it('shows the strength of the typed password', async () => {
		vi.useFakeTimers();
		show(RegisterForm, { onback: () => {} });
		type('#register-password', 'abcdefghij');
		await vi.advanceTimersByTimeAsync(300);
		expect(text()).toContain('Fair');
		type('#register-password', 'abcdefghijklmnop');
		await vi.advanceTimersByTimeAsync(300);
		expect(text()).toContain('Very Strong');
		expect(ipc.callsOf('evaluate_password_strength')).toEqual([{ pw: 'abcdefghij' }, { pw: 'abcdefghijklmnop' }]);
	});

	async function registered(requiresReauth: boolean) {
		ipc.handle('register', () => ({ secret_key_display: KEY, success: true, requires_reauth: requiresReauth }));
		show(RegisterForm, { onback: () => {} });
		type('#register-email', ' Ann@Example.com ');
		await newPassword('#register-password', '#register-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('register')).toEqual([{ email: 'ann@example.com', password: PASSWORD }]);
		expect(find('[data-secret-key]').textContent).toBe(KEY);
		// The form no longer holds the password.
		expect(exists('#register-password')).toBe(false);
	}

	it('shows the Secret Key, copies it with a 60 s clear, and continues only once saving is confirmed', async () => {
		vi.useFakeTimers();
		await registered(false);
		press('Copy Key');
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: KEY, clearAfterSecs: 60 }]);
		expect(button('Copied')).toBeTruthy();
		await vi.advanceTimersByTimeAsync(2000);
		expect(button('Copy Key')).toBeTruthy();
		expect(button("I've saved it, continue").disabled).toBe(true);
		tick('input[type=checkbox]');
		press("I've saved it, continue");
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('get_vault_snapshot')).toHaveLength(1);
		expect(app.value).toMatchObject({ appView: 'unlocked', email: 'ann@example.com' });
	});

	// Without layout in the test page, "nothing moves" is: the same boxes stand in the same order
	// before and after, and only their words change.
	const boxes = (root: Element) => [...root.querySelectorAll('*')].map((e) => `${e.tagName}.${[...e.classList].filter((c) => !c.startsWith('svelte-')).join('.')}`);

	it('keeps the Continue button in its place when saving is confirmed', async () => {
		vi.useFakeTimers();
		await registered(false);
		const step = find('[data-step="secret_key"]');
		const before = boxes(step);
		const hint = find('[data-copy-first]');
		tick('input[type=checkbox]');
		expect(boxes(step)).toEqual(before);
		expect(find('[data-copy-first]')).toBe(hint);
		expect(hint.style.visibility).toBe('hidden');
		expect(button("I've saved it, continue").disabled).toBe(false);
	});

	it('keeps the registration form in its place when the strength and the match appear', async () => {
		vi.useFakeTimers();
		show(RegisterForm, { onback: () => {} });
		const form = find('form');
		const before = boxes(form);
		await newPassword('#register-password', '#register-confirm', PASSWORD);
		expect(text()).toContain('Strong');
		expect(boxes(form)).toEqual(before);
	});

	it('saves the Emergency Kit beside the new Secret Key, in either language', async () => {
		vi.useFakeTimers();
		ipc.handle('shell:dialog_save', () => '/home/ann/Corvane-Emergency-Kit.pdf');
		ipc.handle('export_emergency_kit_pdf', (args: { path: string }) => ({ path: args.path, bytes_written: 41234, server_notified: false }));
		await registered(false);
		press('Save Emergency Kit');
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('export_emergency_kit_pdf')).toEqual([{ path: '/home/ann/Corvane-Emergency-Kit.pdf' }]);
		expect(text()).toContain('Emergency Kit saved to /home/ann/Corvane-Emergency-Kit.pdf (41234 bytes)');
		locale.set('zh');
		expect(button('保存应急包')).toBeTruthy();
		expect(text()).toContain('应急包已保存到 /home/ann/Corvane-Emergency-Kit.pdf（41234 字节）');

		ipc.handle('export_emergency_kit_pdf', failure('secret_key_not_found', 'SecretKey not found in Keychain — cannot export Emergency Kit'));
		press('保存应急包');
		await vi.advanceTimersByTimeAsync(0);
		// The interface's own sentences, not the backend's English.
		expect(text()).toContain('无法保存应急包。此操作需要你的 Secret Key。');
		expect(text()).not.toContain('Keychain');
		locale.set('en');
		expect(text()).toContain("Couldn't save the Emergency Kit. Your Secret Key is needed for this.");
		// A failure with no sentence of its own for the person says only what did not happen.
		ipc.handle('export_emergency_kit_pdf', failure('internal', 'Write PDF failed: Export destination directory does not exist'));
		press('Save Emergency Kit');
		await vi.advanceTimersByTimeAsync(0);
		expect(text()).toContain("Couldn't save the Emergency Kit.");
		expect(text()).not.toContain('Write PDF');
		locale.set('zh');
		// Saving the kit is no confirmation that the key is kept.
		expect(button('已保存，继续').disabled).toBe(true);
	});

	it('goes to re-authentication when the device must sign in again', async () => {
		vi.useFakeTimers();
		await registered(true);
		// The account is not on this device yet, so there is no kit to read.
		expect(exists('[data-emergency-kit]')).toBe(false);
		tick('input[type=checkbox]');
		press("I've saved it, continue");
		expect(app.value).toMatchObject({ appView: 'reauth', returnView: 'first_run', reauthEmail: 'ann@example.com' });
		expect(ipc.callsOf('get_vault_snapshot')).toEqual([]);
	});

	it('shows a refusal of the cloud and holds the button through its wait', async () => {
		vi.useFakeTimers();
		ipc.handle('register', cloudRefusal('rate_limit/exceeded', 7200));
		show(RegisterForm, { onback: () => {} });
		type('#register-email', 'ann@example.com');
		await newPassword('#register-password', '#register-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(text()).toContain('Too many attempts. Please wait before trying again.');
		expect(text()).toContain('Try again in 3600s');
		expect(find<HTMLButtonElement>('button[type=submit]').disabled).toBe(true);
		await vi.advanceTimersByTimeAsync(3600_000);
		expect(find<HTMLButtonElement>('button[type=submit]').disabled).toBe(false);
	});
});

describe('registration errors', () => {
	it('say a taken address in the interface\'s words, and go once the form is changed', async () => {
		vi.useFakeTimers();
		ipc.handle('register', () => Promise.reject({ code: 'invalid_input', message: 'Email already registered: Email already exists' }));
		show(RegisterForm, { onback: () => {} });
		type('#register-email', 'ann@example.com');
		await newPassword('#register-password', '#register-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(text()).toContain('An account with this email already exists.');
		expect(text()).not.toContain('Email already registered');
		type('#register-email', 'ann2@example.com');
		expect(text()).not.toContain('An account with this email already exists.');
	});
});

describe('sign in on a new device', () => {
	const clipboard = (content: string | Error) => {
		const cleared: string[] = [];
		const board: KitClipboard = {
			read: () => (content instanceof Error ? Promise.reject(content) : Promise.resolve(content)),
			clear: async () => void cleared.push('cleared')
		};
		return { board, cleared };
	};

	it('fills e-mail and Secret Key from an Emergency Kit link and clears the clipboard', async () => {
		const { board, cleared } = clipboard(`corvane://restore?email=Ann@Example.com&sk=${encodeURIComponent(KEY)}`);
		const flow = new SignIn('new_device', app, board);
		await expect(flow.pasteKit()).resolves.toEqual({ email: 'ann@example.com', secretKey: KEY });
		expect(get(flow.state).message).toEqual({ key: 'recover.paste_success' });
		expect(cleared).toEqual(['cleared']);
		flow.close();
	});

	const pasteFailures: [string, string | Error, string][] = [
		['a link of another kind', 'https://example.com/?email=ann@example.com&sk=A3', 'recover.paste_invalid'],
		['a link without the key', 'corvane://restore?email=ann@example.com', 'recover.paste_invalid'],
		['a clipboard that cannot be read', new Error('NotAllowedError'), 'recover.paste_failed']
	];
	it.each(pasteFailures)('refuses %s and leaves the clipboard alone', async (_name, content, key) => {
		const { board, cleared } = clipboard(content);
		const flow = new SignIn('new_device', app, board);
		await expect(flow.pasteKit()).resolves.toBeNull();
		expect(get(flow.state).message).toEqual({ key });
		expect(cleared).toEqual([]);
		flow.close();
	});

	// The page cannot read the clipboard itself: the program hands over the restore link.
	it('reads the kit link through the backend, and an empty answer is no link', async () => {
		const link = `corvane://restore?email=ann@example.com&sk=${encodeURIComponent(KEY)}`;
		ipc.handle('clipboard_read_restore_link', () => link);
		ipc.handle('clipboard_clear', () => null);
		const { systemClipboard } = await import('$lib/entry/sign_in');
		const flow = new SignIn('new_device', app, systemClipboard);
		await expect(flow.pasteKit()).resolves.toEqual({ email: 'ann@example.com', secretKey: KEY });
		ipc.handle('clipboard_read_restore_link', () => null);
		await expect(flow.pasteKit()).resolves.toBeNull();
		expect(get(flow.state).message).toEqual({ key: 'recover.paste_invalid' });
		flow.close();
	});

	it('clears the clipboard through the backend', async () => {
		ipc.handle('clipboard_clear', () => null);
		const { systemClipboard } = await import('$lib/entry/sign_in');
		await systemClipboard.clear();
		expect(ipc.callsOf('clipboard_clear')).toHaveLength(1);
	});

	// e-mail, Secret Key, password, message
	const checks: [string, string, string, string, string][] = [
		['the e-mail first', 'ann@', '', '', 'Please enter a valid email'],
		['then that a Secret Key is there', 'ann@example.com', '  ', '', 'Secret Key is required'],
		['then that it is complete', 'ann@example.com', 'A3-ABCDEF-GHJKLM', '', 'Enter the complete A3 Secret Key'],
		['then the password', 'ann@example.com', KEY, '', 'Master password is required']
	];
	it.each(checks)('checks %s', (_name, email, secretKey, password, message) => {
		show(SignInForm, { mode: 'new_device', onback: () => {} });
		type('#signin-email', email);
		type('#signin-secret-key', secretKey);
		type('#signin-password', password);
		submit();
		expect(text()).toContain(message);
		expect(ipc.callsOf('recover_account')).toEqual([]);
	});

	async function signIn(mode: 'new_device' | 'reauth' = 'new_device') {
		show(SignInForm, { mode, onback: () => {} });
		type('#signin-email', 'Ann@Example.com');
		type('#signin-secret-key', 'a3abcdefghjklmnpqrstuvwxyz23');
		type('#signin-password', PASSWORD);
		submit();
		await until(() => expect(ipc.callsOf('recover_account')).toHaveLength(1));
	}

	it('signs in, opens the vault and reloads the sync status', async () => {
		ipc.handle('recover_account', () => ({ success: true, email: 'ann@example.com', ...snapshot }));
		sync.update((s) => ({ ...s, reauth: { reason: 'expired', detail: null } }));
		await signIn();
		expect(ipc.callsOf('recover_account')).toEqual([{ email: 'ann@example.com', password: PASSWORD, secretKey: KEY, overwrite: false }]);
		await until(() => expect(app.value.appView).toBe('unlocked'));
		expect(get(sync).reauth).toBeNull();
		await until(() => expect(ipc.callsOf('get_sync_status')).toHaveLength(1));
	});

	it('replaces the local account when re-authenticating', async () => {
		ipc.handle('recover_account', () => ({ success: true, email: 'ann@example.com', ...snapshot }));
		await signIn('reauth');
		expect(ipc.callsOf('recover_account')[0]).toMatchObject({ overwrite: true });
	});

	// A device asked to sign in again keeps its Secret Key: its password alone does, to this
	// device's own cloud session, and a second factor continues that same sign-in.
	it('re-authenticates with the password alone when the Secret Key is left empty', async () => {
		app.applyUnlockResult('ann@example.com', snapshot);
		app.openEntry('reauth', { reauthEmail: 'ann@example.com' });
		sync.update((s) => ({ ...s, reauth: { reason: 'refused', detail: null } }));
		ipc.handle('cloud_sign_in_again', failure('two_factor_required', 'Two-factor verification required'));
		ipc.handle('cloud_login_two_factor', () => ({ device_id: 'd', server_url: 's' }));
		show(SignInForm, { mode: 'reauth', onback: () => {} });
		type('#signin-password', PASSWORD);
		submit();
		await shows('Two-Factor Verification');
		expect(ipc.callsOf('cloud_sign_in_again')).toEqual([{ password: PASSWORD }]);
		type('#second-factor-code', ' 123456 ');
		submit();
		await until(() => expect(app.value.appView).toBe('unlocked'));
		expect(ipc.callsOf('cloud_login_two_factor')).toEqual([{ code: '123456' }]);
		expect(ipc.callsOf('recover_account')).toEqual([]);
		expect(get(sync).reauth).toBeNull();
	});

	const demands: [string, () => unknown][] = [
		['by code', failure('two_factor_required', 'Two-factor verification required')],
		['by message', failure('internal', '2FA_REQUIRED')]
	];
	it.each(demands)('asks for the second factor (%s) and drops password and Secret Key from the form', async (_name, answer) => {
		ipc.handle('recover_account', answer);
		ipc.handle('two_factor_passkey_available', () => false);
		await signIn();
		await shows('Two-Factor Verification');
		expect(find<HTMLInputElement>('#second-factor-code').placeholder).toBe('123456 or ABCDE-FG234');
		expect(text()).not.toContain('Use a Passkey');
		ipc.handle('complete_recover_account_two_factor', () => ({ success: true, email: 'ann@example.com', ...snapshot }));
		type('#second-factor-code', ' 123456 ');
		submit();
		await until(() => expect(app.value.appView).toBe('unlocked'));
		expect(ipc.callsOf('complete_recover_account_two_factor')).toEqual([{ codeOrRecovery: '123456' }]);
	});

	it('keeps nothing secret in the form after the second-factor demand', async () => {
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => false);
		ipc.handle('complete_recover_account_two_factor', failure('session_locked', 'Two-factor verification session expired'));
		await signIn();
		await shows('Two-Factor Verification');
		type('#second-factor-code', '123456');
		submit();
		await shows('Verification session expired — please sign in again');
		expect(find<HTMLInputElement>('#signin-email').value).toBe('Ann@Example.com');
		expect(find<HTMLInputElement>('#signin-secret-key').value).toBe('');
		expect(find<HTMLInputElement>('#signin-password').value).toBe('');
	});

	// the failure of the second-factor step, the message, whether the parked sign-in is dropped
	const stepFailures: [string, () => unknown, string, boolean][] = [
		['an expired session', failure('session_locked', 'Two-factor verification session expired'), 'Verification session expired — please sign in again', true],
		['an expired cloud session', failure('auth_expired', 'Auth expired'), 'Verification session expired — please sign in again', true],
		['a refused token', cloudRefusal('auth/invalid_token'), 'Verification session expired — please sign in again', true],
		['a lost pending token', failure('network_error', 'Network error: no pending login'), 'Verification session expired — please sign in again', true],
		['unusable key material', failure('key_material_invalid', 'missing v1 key material'), "This account's encryption keys couldn't be verified. Check your Secret Key and try again.", true],
		['a wrong code', failure('wrong_password', 'Invalid two-factor code'), 'Invalid code. Check it and try again.', false],
		['an empty code refused by the backend', failure('invalid_input', '请输入两步验证码或恢复码'), 'Invalid code. Check it and try again.', false],
		['a reused code', cloudRefusal('auth/two_factor_reused'), 'This code has already been used. Wait for the next one.', false],
		['an unreachable service', failure('network_error', 'Network error: connection refused'), 'Corvane could not reach the server. Check your connection and try again.', false]
	];
	it.each(stepFailures)('second-factor step: %s', async (_name, answer, message, dropped) => {
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => false);
		ipc.handle('complete_recover_account_two_factor', answer);
		await signIn();
		await shows('Two-Factor Verification');
		type('#second-factor-code', '123456');
		submit();
		await shows(message);
		expect(exists('[data-step="two_factor"]')).toBe(!dropped);
		expect(ipc.callsOf('cancel_pending_account_recovery')).toHaveLength(dropped ? 1 : 0);
	});

	it('holds the step back for a rate limit, at most an hour, counted every 250 ms', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => false);
		ipc.handle('complete_recover_account_two_factor', cloudRefusal('rate_limit/exceeded', 7200));
		show(SignInForm, { mode: 'new_device', onback: () => {} });
		type('#signin-email', 'ann@example.com');
		type('#signin-secret-key', KEY);
		type('#signin-password', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		type('#second-factor-code', '123456');
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(text()).toContain('Try again in 3600s');
		await vi.advanceTimersByTimeAsync(1250);
		expect(text()).toContain('Try again in 3599s');
		submit();
		expect(ipc.callsOf('complete_recover_account_two_factor')).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(3599_000);
		expect(text()).not.toContain('Try again in');
		expect(button('Verify').disabled).toBe(false);
	});

	it('offers a passkey where one can be used, and cancelling the wait cancels that request', async () => {
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => true);
		ipc.handle('cancel_account_passkey', () => null);
		const ceremony = ipc.deferred();
		ipc.handle('complete_recover_account_passkey', () => ceremony.promise);
		await signIn();
		await shows('Use a Passkey');
		press('Use a Passkey');
		await until(() => expect(ipc.callsOf('complete_recover_account_passkey')).toHaveLength(1));
		const [{ requestId }] = ipc.callsOf('complete_recover_account_passkey');
		expect(requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		press('Cancel');
		expect(ipc.callsOf('cancel_account_passkey')).toEqual([{ requestId }]);
		ceremony.reject({ code: 'auth_request', message: { code: 'auth/passkey_canceled', retry_after_seconds: 0 } });
		await shows('The passkey request was cancelled.');
		expect(exists('[data-step="two_factor"]')).toBe(true);
	});

	it('signs in with the passkey', async () => {
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => true);
		ipc.handle('complete_recover_account_passkey', () => ({ success: true, email: 'ann@example.com', ...snapshot }));
		await signIn();
		await shows('Use a Passkey');
		press('Use a Passkey');
		await until(() => expect(app.value.appView).toBe('unlocked'));
		expect(ipc.callsOf('cancel_account_passkey')).toEqual([]);
	});

	it('drops the parked sign-in on "Back" and when the form is left', async () => {
		ipc.handle('recover_account', failure('two_factor_required'));
		ipc.handle('two_factor_passkey_available', () => false);
		await signIn();
		await shows('Two-Factor Verification');
		press('Back');
		expect(exists('#signin-email')).toBe(true);
		expect(ipc.callsOf('cancel_pending_account_recovery')).toHaveLength(1);
		close();
		expect(ipc.callsOf('cancel_pending_account_recovery')).toHaveLength(2);
	});

	it('drops a sign-in parked after the form was left', async () => {
		const answer = ipc.deferred();
		ipc.handle('recover_account', () => answer.promise);
		await signIn();
		close();
		expect(ipc.callsOf('cancel_pending_account_recovery')).toHaveLength(1);
		answer.reject({ code: 'two_factor_required', message: 'Two-factor verification required' });
		await until(() => expect(ipc.callsOf('cancel_pending_account_recovery')).toHaveLength(2));
	});

	it("opens filled in from the Emergency Kit's restore link", async () => {
		ipc.handle('shell:deep_link_current', () => null);
		app.setView('first_run');
		show(Welcome);
		const stop = await new DeepLinkHandler(app).start();
		// The link exactly as the kit's QR code carries it.
		ipc.fire('deep-link', { url: `corvane://restore?email=Ann%40Example.com&sk=${KEY}&kdf_mem=131072&kdf_iter=4&kdf_par=2` });
		await until(() => expect(find<HTMLInputElement>('#signin-secret-key').value).toBe(KEY));
		expect(find<HTMLInputElement>('#signin-email').value).toBe('ann@example.com');
		expect(find<HTMLInputElement>('#signin-password').value).toBe('');
		stop();
	});

	it('is prefilled by a restore link in the first run', async () => {
		show(Welcome);
		signInPrefill.set({ email: 'ann@example.com', secretKey: KEY });
		firstRunStep.set('signin');
		await until(() => expect(find<HTMLInputElement>('#signin-secret-key').value).toBe(KEY));
		expect(find<HTMLInputElement>('#signin-email').value).toBe('ann@example.com');
		// The store lets go of the Secret Key once the form has it.
		expect(get(signInPrefill)).toBeNull();
	});
});

describe('recovery with a Recovery Code', () => {
	// e-mail, code, password, confirmation, message
	const checks: [string, string, string, string, string, string][] = [
		['the e-mail first', 'ann', '', '', '', 'Please enter a valid email'],
		['then that a code is there', 'ann@example.com', ' ', '', '', 'Recovery Code is required'],
		['then that it is complete', 'ann@example.com', 'ABCD-EFGH', '', '', 'Enter the complete 26-character Recovery Code'],
		['then the length', 'ann@example.com', 'abcdefghijklmnopqrstuvwxyz', 'short', 'short', 'Master password must be at least 10 characters'],
		['then the confirmation', 'ann@example.com', 'abcdefghijklmnopqrstuvwxyz', PASSWORD, `${PASSWORD}!`, 'Passwords do not match'],
		['then the strength', 'ann@example.com', 'abcdefghijklmnopqrstuvwxyz', 'abcdefghij', 'abcdefghij', 'Password not strong enough']
	];
	it.each(checks)('checks %s', async (_name, email, code, password, confirm, message) => {
		vi.useFakeTimers();
		show(RecoveryCodeForm, { overwrite: false, onback: () => {} });
		type('#recovery-email', email);
		type('#recovery-code', code);
		await newPassword('#recovery-password', '#recovery-confirm', password, confirm);
		submit();
		expect(text()).toContain(message);
		expect(ipc.callsOf('recover_with_recovery_code')).toEqual([]);
	});

	async function recover(overwrite: boolean) {
		show(RecoveryCodeForm, { overwrite, onback: () => {} });
		type('#recovery-email', 'ann@example.com');
		type('#recovery-code', 'abcdefghijklmnopqrstuvwxyz');
		await newPassword('#recovery-password', '#recovery-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
	}

	it('sends the code grouped, shows the new Secret Key, then opens the vault', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_with_recovery_code', () => ({ success: true, email: 'ann@example.com', secret_key_display: KEY, requires_reauth: false, ...snapshot }));
		await recover(true);
		expect(ipc.callsOf('recover_with_recovery_code')).toEqual([
			{ email: 'ann@example.com', recoveryCode: 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ', newPassword: PASSWORD, overwrite: true }
		]);
		expect(find('[data-secret-key]').textContent).toBe(KEY);
		expect(exists('[data-emergency-kit]')).toBe(true);
		press('Copy Key');
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: KEY, clearAfterSecs: 60 }]);
		tick('input[type=checkbox]');
		press("I've saved it, continue");
		await vi.advanceTimersByTimeAsync(0);
		expect(app.value).toMatchObject({ appView: 'unlocked', email: 'ann@example.com' });
	});

	it('asks for the second factor and goes back to the form when the flow expired', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_with_recovery_code', failure('two_factor_required', 'Two-factor verification required'));
		ipc.handle('complete_recovery_code_two_factor', failure('session_locked', 'Two-factor verification session expired'));
		await recover(false);
		expect(exists('[data-step="two_factor"]')).toBe(true);
		expect(ipc.callsOf('recover_with_recovery_code')[0]).toMatchObject({ overwrite: false });
		type('#second-factor-code', 'ABCDE-FG234');
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('complete_recovery_code_two_factor')).toEqual([{ codeOrRecovery: 'ABCDE-FG234' }]);
		expect(ipc.callsOf('cancel_pending_recovery_code')).toHaveLength(1);
		expect(exists('#recovery-email')).toBe(true);
		expect(text()).toContain('Verification session expired — please sign in again');
	});

	it('finishes with the second factor', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_with_recovery_code', failure('two_factor_required'));
		ipc.handle('complete_recovery_code_two_factor', () => ({ success: true, email: 'ann@example.com', secret_key_display: KEY, requires_reauth: true, ...snapshot }));
		await recover(false);
		type('#second-factor-code', '123456');
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(find('[data-secret-key]').textContent).toBe(KEY);
		tick('input[type=checkbox]');
		press("I've saved it, continue");
		expect(app.value.appView).toBe('reauth');
	});

	it('asks for a code before sending an empty one', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_with_recovery_code', failure('two_factor_required'));
		await recover(false);
		type('#second-factor-code', '   ');
		submit();
		expect(text()).toContain('Enter a verification code or a backup code');
		expect(ipc.callsOf('complete_recovery_code_two_factor')).toEqual([]);
	});

	it('drops the pending flow on "Back" and when left', async () => {
		vi.useFakeTimers();
		ipc.handle('recover_with_recovery_code', failure('two_factor_required'));
		await recover(false);
		press('Back');
		expect(ipc.callsOf('cancel_pending_recovery_code')).toHaveLength(1);
		close();
		expect(ipc.callsOf('cancel_pending_recovery_code')).toHaveLength(2);
	});

	it("is prefilled with this device's account", async () => {
		ipc.handle('get_account_email', () => 'ann@example.com');
		show(RecoveryCodeForm, { overwrite: true, onback: () => {} });
		await until(() => expect(find<HTMLInputElement>('#recovery-email').value).toBe('ann@example.com'));
	});
});

describe('password reset', () => {
	function open(token: string | null, email: string | null) {
		const store = new AppStore();
		app.setView('locked');
		app.openEntry('reset_password', { resetToken: token, resetEmail: email });
		show(ResetPasswordScreen);
		return store;
	}

	it('starts by pasting a link without one, and reports what is wrong with a pasted text', async () => {
		open(null, null);
		expect(find('[data-step]').dataset.step).toBe('paste');
		type('#reset-link', 'Zx9t0k');
		submit();
		expect(text()).toContain("The link doesn't include your account email.");
		type('#reset-link', 'https://corvane.example/reset?email=ann@example.com');
		submit();
		expect(text()).toContain("That doesn't look like a reset link.");
		type('#reset-link', 'https://corvane.example/reset?token=t0k&email=ann@example.com');
		submit();
		expect(find('[data-step]').dataset.step).toBe('warn');
		expect(text()).toContain('Account: ann@example.com');
	});

	it("takes a bare token with this device's account", async () => {
		ipc.handle('get_account_email', () => 'ann@example.com');
		open(null, null);
		await until(() => expect(ipc.callsOf('get_account_email')).toHaveLength(1));
		await new Promise((resolve) => setTimeout(resolve, 0));
		type('#reset-link', 't0k');
		submit();
		expect(find('[data-step]').dataset.step).toBe('warn');
	});

	async function toForm() {
		open('t0k', 'ann@example.com');
		expect(find('[data-step]').dataset.step).toBe('warn');
		expect(button('Continue').disabled).toBe(true);
		tick('input[type=checkbox]');
		press('Continue');
		expect(find('[data-step]').dataset.step).toBe('form');
	}

	it('warns what is lost and resets only after the acknowledgement, with the new-password checks', async () => {
		vi.useFakeTimers();
		ipc.handle('reset_password', () => ({ secret_key_display: KEY, success: true, requires_reauth: false }));
		await toForm();
		await newPassword('#reset-password', '#reset-confirm', 'abcdefghij');
		submit();
		expect(text()).toContain('Password not strong enough');
		await newPassword('#reset-password', '#reset-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('reset_password')).toEqual([{ token: 't0k', email: 'ann@example.com', newPassword: PASSWORD }]);
		expect(find('[data-secret-key]').textContent).toBe(KEY);
		expect(exists('[data-emergency-kit]')).toBe(true);
		press('Copy');
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: KEY, clearAfterSecs: 60 }]);
		tick('input[type=checkbox]');
		press('Open Vault');
		await vi.advanceTimersByTimeAsync(0);
		expect(app.value).toMatchObject({ appView: 'unlocked', email: 'ann@example.com' });
	});

	it('asks for the second factor', async () => {
		vi.useFakeTimers();
		ipc.handle('reset_password', failure('two_factor_required', '2FA_REQUIRED'));
		ipc.handle('complete_password_reset_two_factor', () => ({ secret_key_display: KEY, success: true, requires_reauth: true }));
		await toForm();
		await newPassword('#reset-password', '#reset-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		type('#second-factor-code', '123456');
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('complete_password_reset_two_factor')).toEqual([{ codeOrRecovery: '123456' }]);
		expect(exists('[data-emergency-kit]')).toBe(false);
		tick('input[type=checkbox]');
		press('Open Vault');
		expect(app.value.appView).toBe('reauth');
	});

	const expired: [string, () => unknown][] = [
		['an expired session', failure('auth_expired', 'Auth expired')],
		['a refused token', failure('invalid_input', 'reset-password HTTP 400 Bad Request: invalid or expired token')],
		['a refused reset request', failure('invalid_input', 'reset-password HTTP 401 Unauthorized: reset failed')]
	];
	it.each(expired)('goes back to pasting a link after %s', async (_name, answer) => {
		vi.useFakeTimers();
		ipc.handle('reset_password', answer);
		await toForm();
		await newPassword('#reset-password', '#reset-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(find('[data-step]').dataset.step).toBe('paste');
		expect(text()).toContain('This reset link has expired.');
		expect(ipc.callsOf('cancel_pending_password_reset')).toHaveLength(1);
	});

	it('shows other refusals through the error table', async () => {
		vi.useFakeTimers();
		ipc.handle('reset_password', failure('invalid_input', 'Remove the current device account before resetting another account'));
		await toForm();
		await newPassword('#reset-password', '#reset-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(find('[data-step]').dataset.step).toBe('form');
		expect(text()).toContain('This device holds another account. Remove it from this device before you reset the password of a different account.');
	});

	it('"Start over", "Cancel" and leaving drop the pending reset', async () => {
		vi.useFakeTimers();
		await toForm();
		press('Start Over');
		expect(find('[data-step]').dataset.step).toBe('paste');
		expect(ipc.callsOf('cancel_pending_password_reset')).toHaveLength(1);
		press('Cancel');
		await vi.advanceTimersByTimeAsync(0);
		expect(ipc.callsOf('cancel_pending_password_reset')).toHaveLength(2);
		expect(app.value).toMatchObject({ appView: 'locked', resetToken: null, returnView: null });
	});

	it('shows the new Secret Key of a reset opened over the vault, which the reset locks', async () => {
		vi.useFakeTimers();
		ipc.handle('reset_password', () => {
			// The backend runs the lock sequence before it installs the new account.
			app.applyLocked();
			return { secret_key_display: KEY, success: true, requires_reauth: false };
		});
		app.applyUnlockResult('ann@example.com', { items: [{ id: 'a', name: 'Mail', item_type: 'Login' }], folders: [] });
		app.openEntry('reset_password', { resetToken: 't0k', resetEmail: 'ann@example.com' });
		show(ResetPasswordScreen);
		tick('input[type=checkbox]');
		press('Continue');
		await newPassword('#reset-password', '#reset-confirm', PASSWORD);
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(find('[data-secret-key]').textContent).toBe(KEY);
		expect(app.value).toMatchObject({ appView: 'reset_password', returnView: 'locked', items: [], folders: [] });
	});

	it('keeps the flow when a lock is announced for the already locked vault', async () => {
		open('t0k', 'ann@example.com');
		app.applyLocked();
		expect(app.value.appView).toBe('reset_password');
		expect(text()).toContain('This Will Erase Your Vault');
	});
});

describe('first run', () => {
	it('moves between welcome, account creation, sign-in and recovery', async () => {
		show(Welcome);
		expect(text()).toContain('Your passwords, only yours.');
		press('Create New Account');
		expect(exists('[data-view="register"]')).toBe(true);
		press('Back');
		press('Sign In to Existing Account');
		type('#signin-email', 'ann@example.com');
		press('Use Recovery Code');
		await until(() => expect(find<HTMLInputElement>('#recovery-email').value).toBe('ann@example.com'));
		press('Back');
		expect(exists('[data-view="signin"]')).toBe(true);
		// Leaving the sign-in drops any sign-in it parked.
		expect(ipc.callsOf('cancel_pending_account_recovery').length).toBeGreaterThan(0);
	});
});
