import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LockScreenView from '$lib/components/lock/LockScreen.svelte';
import { KEYCHAIN_UNAVAILABLE, LockScreen, statedWait } from '$lib/entry/lock_screen';
import { locale, translate } from '$lib/i18n';
import { notices } from '$lib/notices';
import { app, AppStore } from '$lib/stores/app';
import * as ipc from './mock_ipc';
import { click, close, exists, find, press, show, shows, submit, text, type, until } from './screen';

const KEY = 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23';
const unlocked = { success: true, email: 'ann@example.com', items: [{ id: '1', name: 'Bank', item_type: 'Login' }], folders: [] };
const wrong = () => Promise.reject({ code: 'wrong_password', message: 'Wrong password or corrupted database' });

function lockedStore(): AppStore {
	const store = new AppStore();
	store.setView('locked');
	return store;
}

const focusedWindow = { isVisible: async () => true, isFocused: async () => true };

beforeEach(() => {
	locale.set('en');
	notices.set([]);
	ipc.reset({
		get_account_email: () => 'ann@example.com',
		cloud_reauth_needed: () => false,
		is_biometric_available: () => false,
		record_frontend_event: () => null
	});
});
afterEach(() => {
	close();
	vi.useRealTimers();
});

describe('lock screen', () => {
	it('shows the account and the re-authentication hint, and offers Touch ID only where it exists', async () => {
		ipc.handle('cloud_reauth_needed', () => true);
		app.setView('locked');
		show(LockScreenView);
		await shows('ann@example.com');
		await shows('Cloud sync needs you to sign in again after unlocking.');
		expect(document.activeElement).toBe(find('input[type=password]'));
		expect(ipc.callsOf('is_biometric_enabled')).toEqual([]);
		expect(text()).not.toContain('Use Touch ID to Unlock');
	});

	// code of the failure, message shown, Secret Key field shown before, Secret Key field after,
	// the backend's message where it matters
	const failures: [string, string, string, boolean, boolean, string?][] = [
		['no Secret Key on this device', 'secret_key_not_found', 'Secret Key required (first unlock on this device)', false, true],
		[
			'no keyring to keep the Secret Key',
			'secret_key_not_found',
			'Your keyring is unavailable, so Corvane could not keep the Secret Key on this device. Enter it to unlock.',
			false,
			true,
			KEYCHAIN_UNAVAILABLE
		],
		['a malformed typed Secret Key', 'invalid_input', 'Secret Key format is invalid. Check it and try again.', true, true],
		["the backend's own back-off", 'rate_limited', 'Too many attempts. Try again later.', false, false],
		['a wrong password', 'wrong_password', 'Wrong password', false, false],
		[
			'a damaged vault database',
			'database_error',
			'The vault database on this device is damaged and cannot be opened. Corvane keeps backups of it in the “backups” folder of its data folder (~/.local/share/io.tervik.corvane).',
			false,
			false,
			'Vault database damaged: Database corrupted'
		],
		['anything else', 'database_error', 'Unlock failed. Please try again.', false, false]
	];
	it.each(failures)('%s', async (_name, code, message, fieldBefore, fieldAfter, backend = 'x') => {
		const screen = new LockScreen(lockedStore(), focusedWindow);
		ipc.handle('unlock', () =>
			fieldBefore ? Promise.reject({ code: 'secret_key_not_found', message: '' }) : Promise.reject({ code, message: backend })
		);
		if (fieldBefore) {
			await screen.unlock('pw', '');
			ipc.handle('unlock', () => Promise.reject({ code, message: backend }));
		}
		await screen.unlock('pw', 'a3-nonsense');
		const state = get(screen.state);
		expect(translate((state.message as { key: string }).key)).toBe(message);
		expect(state.secretKeyShown).toBe(fieldAfter);
		expect(state.shaking).toBe(true);
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(code === 'database_error' ? 1 : 0);
		screen.close();
	});

	it("shows the account's e-mail after a manual lock, which the program announces once more", async () => {
		const email = ipc.deferred();
		ipc.handle('get_account_email', () => email.promise);
		app.setView('unlocked');
		app.applyLocked();
		show(LockScreenView);
		// The lock command's answer after its own "auto-lock" event: a second lock.
		app.applyLocked();
		email.resolve('ann@example.com');
		await shows('ann@example.com');
	});

	it('shows the wait the program names for too many wrong passwords and counts it down', async () => {
		vi.useFakeTimers();
		ipc.handle('unlock', () => Promise.reject({ code: 'rate_limited', message: 'Too many failed attempts. Please wait 5 seconds before trying again.' }));
		app.setView('locked');
		show(LockScreenView);
		await vi.advanceTimersByTimeAsync(0);
		type('input[type=password]', 'guess');
		submit();
		await vi.advanceTimersByTimeAsync(0);
		expect(find('[role="alert"]').textContent).toBe('Too many attempts. Try again in 5s.');
		expect(text()).not.toContain('Try again later');
		await vi.advanceTimersByTimeAsync(1000);
		expect(find('[role="alert"]').textContent).toBe('Too many attempts. Try again in 4s.');
		await vi.advanceTimersByTimeAsync(4000);
		expect(exists('[role="alert"]')).toBe(false);
	});

	it.each([
		['Too many failed attempts. Please wait 5 seconds before trying again.', 5],
		['Too many failed attempts. Please wait 1 second before trying again.', 1],
		['Too many failed attempts. Please wait 0 seconds before trying again.', 0],
		['Too many failed attempts. Please wait 99999 seconds before trying again.', 0],
		['Too many attempts', 0]
	])('reads the wait of %j as %i s', (message, secs) => {
		expect(statedWait(message)).toBe(secs);
	});

	it('asks for the password before anything else and shakes for 500 ms on a failure', async () => {
		vi.useFakeTimers();
		const screen = new LockScreen(lockedStore(), focusedWindow);
		await screen.unlock('', '');
		expect(get(screen.state).message).toEqual({ key: 'lock.enter_password' });
		expect(ipc.callsOf('unlock')).toEqual([]);
		ipc.handle('unlock', wrong);
		await screen.unlock('nope', '');
		expect(get(screen.state).shaking).toBe(true);
		await vi.advanceTimersByTimeAsync(499);
		expect(get(screen.state).shaking).toBe(true);
		await vi.advanceTimersByTimeAsync(1);
		expect(get(screen.state).shaking).toBe(false);
		screen.close();
	});

	it('says under the Secret Key field which typed character no key holds and what it probably is', async () => {
		ipc.handle('unlock', () => Promise.reject({ code: 'secret_key_not_found', message: '' }));
		app.setView('locked');
		show(LockScreenView);
		type('input[type=password]', 'pw');
		submit();
		await until(() => expect(exists('[data-secret-key-field]')).toBe(true));
		type('[data-secret-key-field]', 'a3-abcdef-ghjklm-n0qrst');
		await shows('Secret Keys have no “0”: this is probably the letter O.');
		type('[data-secret-key-field]', 'a3-abcdef-ghjklm-noqrst');
		await until(() => expect(exists('[data-secret-key-hint]')).toBe(false));
		locale.set('zh');
		type('[data-secret-key-field]', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-29');
		await shows('Secret Key 中没有“9”，请对照应急包核对这个字符。');
	});

	it('sends the typed Secret Key, in its display form, only while its field is shown', async () => {
		const screen = new LockScreen(lockedStore(), focusedWindow);
		ipc.handle('unlock', () => Promise.reject({ code: 'secret_key_not_found', message: '' }));
		await screen.unlock('correct horse', 'ignored while hidden');
		ipc.handle('unlock', () => unlocked);
		await screen.unlock('correct horse', ' a3abcdef ghjklm npqrst uvwxyz 23 ');
		expect(ipc.callsOf('unlock')).toEqual([
			{ password: 'correct horse' },
			{ password: 'correct horse', secretKeyOverride: KEY }
		]);
		screen.close();
	});

	it('waits from the fifth wrong password on, doubling up to 300 s, and a correct one resets the count', async () => {
		vi.useFakeTimers();
		const screen = new LockScreen(lockedStore(), focusedWindow);
		ipc.handle('unlock', wrong);
		const waits: number[] = [];
		for (let attempt = 1; attempt <= 11; attempt += 1) {
			await screen.unlock('nope', '');
			const wait = get(screen.wait.remaining);
			waits.push(wait);
			expect(get(screen.state).message).toEqual(wait > 0 ? null : { key: 'lock.wrong_password' });
			if (wait > 0) {
				// While the wait counts down, a submit does nothing.
				await screen.unlock('nope', '');
				expect(ipc.callsOf('unlock')).toHaveLength(attempt);
				await vi.advanceTimersByTimeAsync(1000);
				expect(get(screen.wait.remaining)).toBe(wait - 1);
				await vi.advanceTimersByTimeAsync(wait * 1000);
				expect(get(screen.wait.remaining)).toBe(0);
			}
		}
		expect(waits).toEqual([0, 0, 0, 0, 5, 10, 20, 40, 80, 160, 300]);

		ipc.handle('unlock', () => unlocked);
		await screen.unlock('correct horse', '');
		ipc.handle('unlock', wrong);
		await screen.unlock('nope', '');
		expect(get(screen.wait.remaining)).toBe(0);
		expect(get(screen.state).message).toEqual({ key: 'lock.wrong_password' });
		screen.close();
	});

	it('shows the wait on screen, counting down once a second, and unlocks into the vault', async () => {
		vi.useFakeTimers();
		ipc.handle('unlock', wrong);
		app.setView('locked');
		show(LockScreenView);
		for (let i = 0; i < 5; i += 1) {
			type('input[type=password]', `nope ${i}`);
			submit();
			await vi.advanceTimersByTimeAsync(0);
		}
		await shows('Too many attempts. Try again in 5s.');
		await vi.advanceTimersByTimeAsync(1000);
		await shows('Too many attempts. Try again in 4s.');
		expect(find<HTMLButtonElement>('button[type=submit]').disabled).toBe(true);
		await vi.advanceTimersByTimeAsync(4000);
		expect(find<HTMLButtonElement>('button[type=submit]').disabled).toBe(false);
		ipc.handle('unlock', (args: { password: string }) => (args.password === 'correct horse' ? unlocked : wrong()));
		type('input[type=password]', 'correct horse');
		submit();
		await until(() => expect(app.value.appView).toBe('unlocked'));
		expect(app.value.items.map((item) => item.name)).toEqual(['Bank']);
	});
});

describe('Touch ID on the lock screen', () => {
	beforeEach(() => {
		ipc.handle('is_biometric_available', () => true);
		ipc.handle('is_biometric_enabled', () => true);
	});

	it('prompts once, 300 ms after the checks, in a visible and focused window', async () => {
		vi.useFakeTimers();
		ipc.handle('unlock_with_biometric', () => Promise.reject({ code: 'internal', message: 'cancelled' }));
		const screen = new LockScreen(lockedStore(), focusedWindow);
		await screen.show();
		expect(get(screen.state).touchId).toBe(true);
		await vi.advanceTimersByTimeAsync(299);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(1);
		expect(get(screen.state).message).toEqual({ key: 'lock.touchid_failed' });
		// Not again in this showing, whatever the focus does.
		screen.blurred();
		screen.focused();
		await vi.advanceTimersByTimeAsync(1000);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(1);
		screen.close();
	});

	it('waits for the focus, and losing it calls off a prompt that has not started', async () => {
		vi.useFakeTimers();
		let focused = false;
		const screen = new LockScreen(lockedStore(), { isVisible: async () => true, isFocused: async () => focused });
		await screen.show();
		await vi.advanceTimersByTimeAsync(1000);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(0);
		focused = true;
		screen.focused();
		await vi.advanceTimersByTimeAsync(200);
		screen.blurred();
		await vi.advanceTimersByTimeAsync(1000);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(0);
		ipc.handle('unlock_with_biometric', () => unlocked);
		screen.focused();
		await vi.advanceTimersByTimeAsync(300);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(1);
		screen.close();
	});

	it('does not prompt by itself when Touch ID is not set up for the account', async () => {
		vi.useFakeTimers();
		ipc.handle('is_biometric_enabled', () => false);
		const screen = new LockScreen(lockedStore(), focusedWindow);
		await screen.show();
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(screen.state).touchId).toBe(false);
		expect(ipc.callsOf('unlock_with_biometric')).toHaveLength(0);
		screen.close();
	});

	it('after a password unlock offers to set it up with that password', async () => {
		ipc.handle('is_biometric_enabled', () => false);
		ipc.handle('unlock', () => unlocked);
		ipc.handle('get_setting', () => null);
		ipc.handle('setup_biometric', () => null);
		ipc.handle('set_setting', () => null);
		const store = lockedStore();
		const screen = new LockScreen(store, focusedWindow);
		await screen.show();
		await screen.unlock('correct horse', '');
		await until(() => expect(get(notices).map((n) => n.text)).toContain('Enable Touch ID for quick unlock?'));
		const offer = get(notices).find((n) => n.action)!;
		expect(offer.action!.label).toBe('Enable');
		offer.action!.run();
		await until(() => expect(get(notices).map((n) => n.text)).toContain('Touch ID enabled'));
		expect(ipc.callsOf('setup_biometric')).toEqual([{ password: 'correct horse' }]);
		expect(ipc.callsOf('set_setting')).toEqual([{ key: 'biometric', value: 'true' }]);
		screen.close();
	});

	it('makes no offer once set up, nor for a session that ended meanwhile', async () => {
		ipc.handle('is_biometric_enabled', () => false);
		ipc.handle('unlock', () => unlocked);
		ipc.handle('get_setting', () => 'true');
		const store = lockedStore();
		const first = new LockScreen(store, focusedWindow);
		await first.show();
		await first.unlock('correct horse', '');
		await until(() => expect(ipc.callsOf('get_setting')).toHaveLength(1));

		const slow = ipc.deferred();
		ipc.handle('get_setting', () => slow.promise);
		store.applyLocked();
		const second = new LockScreen(store, focusedWindow);
		await second.show();
		await second.unlock('correct horse', '');
		store.applyLocked();
		slow.resolve(null);
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(get(notices)).toEqual([]);
		first.close();
		second.close();
	});
});

describe('forgotten master password', () => {
	async function openDialog() {
		app.setView('locked');
		show(LockScreenView);
		await shows('ann@example.com');
		click('[data-action="forgot"]');
		await shows('Resetting your password will erase all data');
	}

	it('recommends the Recovery Code', async () => {
		await openDialog();
		press('Use Recovery Code');
		expect(app.value).toMatchObject({ appView: 'recover_code', returnView: 'locked' });
	});

	it('checks the e-mail, sends the reset e-mail and says where it went', async () => {
		ipc.handle('request_password_reset', () => null);
		await openDialog();
		expect(find<HTMLInputElement>('#forgot-email').value).toBe('ann@example.com');
		type('#forgot-email', 'ann.example.com');
		press('Send Reset Email');
		await shows('Please enter a valid email address');
		expect(ipc.callsOf('request_password_reset')).toEqual([]);
		type('#forgot-email', ' ann@example.com ');
		press('Send Reset Email');
		await shows('Check your email');
		expect(ipc.callsOf('request_password_reset')).toEqual([{ email: 'ann@example.com' }]);
		expect(text()).toContain('ann@example.com');
	});

	it('shows a failure with its message', async () => {
		ipc.handle('request_password_reset', () => Promise.reject({ code: 'network_error', message: 'forgot-password HTTP 503 Service Unavailable' }));
		await openDialog();
		press('Send Reset Email');
		await shows('Failed to send reset email');
		await shows('forgot-password HTTP 503 Service Unavailable');
	});

	it('opens the reset screen without a link to paste one', async () => {
		await openDialog();
		press('Paste link manually');
		expect(app.value).toMatchObject({ appView: 'reset_password', resetToken: null, resetEmail: 'ann@example.com', returnView: 'locked' });
		expect(exists('[data-view="forgot_password"]')).toBe(false);
	});
});
