// The lock screen: password unlock with the screen's own back-off after repeated wrong
// passwords, the Secret Key field for a device whose keychain lacks the key or cannot be reached,
// Touch ID where the platform has it, and the offer to set Touch ID up after a password unlock.

import { get, writable, type Readable } from 'svelte/store';
import { commandError } from '$lib/errors';
import { translate } from '$lib/i18n';
import { currentWindow, invoke } from '$lib/ipc';
import { dropKeptEditor } from '$lib/item/kept_draft';
import { notify } from '$lib/notices';
import { reportError } from '$lib/reporting';
import { app, type AppStore } from '$lib/stores/app';
import { Countdown } from './countdown';
import { secretKeyDisplay } from './formats';
import type { Message } from './message';

export const BACKOFF_FROM_FAILURE = 5;
export const MAX_BACKOFF_SECS = 300;
export const AUTO_PROMPT_DELAY_MS = 300;
export const SHAKE_MS = 500;
export const TOUCH_ID_OFFER_MS = 8000;
/** The unlock's message when the keychain could not be asked at all, rather than held no key. */
export const KEYCHAIN_UNAVAILABLE = 'Keychain unavailable — please enter the Secret Key manually';
/** The start of the unlock's message for a vault database whose pages cannot be read. */
export const VAULT_DAMAGED = 'Vault database damaged';

/** The longest wait a refusal may set; a larger figure is no wait the program gives. */
export const MAX_STATED_WAIT_SECS = 3600;

/** The wait a refused unlock names ("Please wait 5 seconds"), in whole seconds; 0 for none. */
export function statedWait(message: string): number {
	const m = message.match(/\bwait (\d{1,5}) seconds?\b/);
	if (!m) return 0;
	const secs = Number(m[1]);
	return secs > 0 && secs <= MAX_STATED_WAIT_SECS ? secs : 0;
}

/** The screen's own wait after `failures` wrong passwords: 5 s at the fifth, doubling, at most 300 s. */
export function backoffSeconds(failures: number): number {
	if (failures < BACKOFF_FROM_FAILURE) return 0;
	return Math.min(5 * 2 ** (failures - BACKOFF_FROM_FAILURE), MAX_BACKOFF_SECS);
}

export interface LockScreenState {
	email: string | null;
	reauthHint: boolean;
	/** Touch ID is available here and set up for this account. */
	touchId: boolean;
	secretKeyShown: boolean;
	busy: boolean;
	message: Message | null;
	shaking: boolean;
}

/** What the screen needs of its window; the vault window's own by default. */
export interface WindowFocus {
	isVisible(): Promise<boolean>;
	isFocused(): Promise<boolean>;
}

export class LockScreen {
	private readonly current = writable<LockScreenState>({
		email: null,
		reauthHint: false,
		touchId: false,
		secretKeyShown: false,
		busy: false,
		message: null,
		shaking: false
	});
	readonly state: Readable<LockScreenState> = { subscribe: this.current.subscribe };
	/** Seconds left of the screen's own back-off. */
	readonly wait = new Countdown(1000);

	// Counted wrong passwords; only for as long as the screen is shown.
	private failures = 0;
	private biometricAvailable = false;
	private checksDone = false;
	private prompted = false;
	private promptTimer: ReturnType<typeof setTimeout> | null = null;
	private shakeTimer: ReturnType<typeof setTimeout> | null = null;
	private closed = false;

	constructor(
		private readonly store: AppStore = app,
		private readonly window: WindowFocus = currentWindow
	) {}

	private patch(changes: Partial<LockScreenState>): void {
		this.current.update((s) => ({ ...s, ...changes }));
	}

	private live(token: ReturnType<AppStore['capture']>): boolean {
		return !this.closed && this.store.isCurrent(token);
	}

	/** The screen is shown: read the account and what unlocks it, then maybe prompt for Touch ID. */
	async show(): Promise<void> {
		// What is read here belongs to the account, not to one session: a second lock
		// announced while it is read (a manual lock is also announced by the program) must
		// not drop it, or the screen would stand without the account's e-mail.
		const [email, reauth, available] = await Promise.allSettled([
			invoke('get_account_email'),
			invoke('cloud_reauth_needed'),
			invoke('is_biometric_available')
		]);
		if (this.closed) return;
		this.biometricAvailable = available.status === 'fulfilled' && available.value === true;
		let enabled = false;
		if (this.biometricAvailable) {
			enabled = await invoke('is_biometric_enabled').then(
				(value) => value === true,
				() => false
			);
			if (this.closed) return;
		}
		this.patch({
			email: email.status === 'fulfilled' ? email.value : null,
			reauthHint: reauth.status === 'fulfilled' && reauth.value === true,
			touchId: this.biometricAvailable && enabled
		});
		this.checksDone = true;
		void this.maybePrompt();
	}

	/** The window gained the focus. */
	focused(): void {
		void this.maybePrompt();
	}

	/** The window lost the focus: a prompt that has not started is called off. */
	blurred(): void {
		if (this.promptTimer !== null) clearTimeout(this.promptTimer);
		this.promptTimer = null;
	}

	private async maybePrompt(): Promise<void> {
		const s = get(this.current);
		if (!this.checksDone || !s.touchId || s.busy || this.prompted || this.promptTimer !== null) return;
		const token = this.store.capture();
		const [visible, focused] = await Promise.all([
			this.window.isVisible().catch(() => false),
			this.window.isFocused().catch(() => false)
		]);
		if (!visible || !focused || !this.live(token) || this.store.value.appView !== 'locked') return;
		if (this.prompted || this.promptTimer !== null) return;
		this.promptTimer = setTimeout(() => {
			this.promptTimer = null;
			void this.touchIdUnlock();
		}, AUTO_PROMPT_DELAY_MS);
	}

	/** The Touch ID prompt, from the button or the automatic offer. */
	async touchIdUnlock(): Promise<void> {
		this.blurred();
		if (get(this.current).busy) return;
		this.prompted = true;
		this.patch({ busy: true, message: null });
		const token = this.store.capture();
		try {
			const result = await invoke('unlock_with_biometric');
			if (!this.live(token)) return;
			this.failures = 0;
			this.store.applyUnlockResult(result.email ?? get(this.current).email, result);
		} catch {
			if (!this.live(token)) return;
			dropKeptEditor();
			this.patch({ message: { key: 'lock.touchid_failed' } });
			this.shake();
		} finally {
			if (!this.closed) this.patch({ busy: false });
		}
	}

	/** Password unlock; `secretKey` is sent only while its field is shown. */
	async unlock(password: string, secretKey: string): Promise<void> {
		const s = get(this.current);
		if (s.busy) return;
		if (password === '') {
			this.patch({ message: { key: 'lock.enter_password' } });
			return;
		}
		if (this.wait.active) return;
		this.blurred();
		const args: { password: string; secretKeyOverride?: string } = { password };
		if (s.secretKeyShown) args.secretKeyOverride = secretKeyDisplay(secretKey) ?? secretKey.trim();
		this.patch({ busy: true, message: null });
		const token = this.store.capture();
		try {
			const result = await invoke('unlock', args);
			if (!this.live(token)) return;
			this.failures = 0;
			this.wait.stop();
			const email = result.email ?? s.email;
			this.store.applyUnlockResult(email, result);
			void this.offerTouchId(password, email);
		} catch (err) {
			if (!this.live(token)) return;
			this.failed(err);
		} finally {
			if (!this.closed) this.patch({ busy: false });
		}
	}

	private failed(err: unknown): void {
		const { code, message } = commandError('unlock', err);
		const shown = get(this.current).secretKeyShown;
		// A refused unlock ends what the lock kept of an open editor. Being asked for the
		// Secret Key, or told that the one typed is malformed, is no refusal: nothing has
		// been checked yet.
		const unchecked = code === 'secret_key_not_found' || (code === 'invalid_input' && shown);
		if (!unchecked) dropKeptEditor();
		if (code === 'secret_key_not_found') {
			const key = message === KEYCHAIN_UNAVAILABLE ? 'lock.keychain_unavailable' : 'lock.need_secret_key';
			this.patch({ secretKeyShown: true, message: { key } });
		} else if (code === 'invalid_input' && shown) {
			this.patch({ message: { key: 'lock.invalid_secret_key' } });
		} else if (code === 'rate_limited') {
			// The program names its wait: the screen counts it down; without one it can only say later.
			const wait = statedWait(message);
			this.patch({ message: wait > 0 ? null : { key: 'lock.rate_limited' } });
			if (wait > 0) this.wait.start(wait);
		} else if (code === 'wrong_password') {
			this.failures += 1;
			const wait = backoffSeconds(this.failures);
			this.patch({ message: wait > 0 ? null : { key: 'lock.wrong_password' } });
			if (wait > 0) this.wait.start(wait);
		} else if (code === 'database_error' && message.startsWith(VAULT_DAMAGED)) {
			// Trying again cannot help: the screen says what happened and where the backups are.
			this.patch({ message: { key: 'lock.database_damaged' } });
			reportError(err, 'handled');
		} else {
			this.patch({ message: { key: 'lock.unlock_failed' } });
			reportError(err, 'handled');
		}
		this.shake();
	}

	private shake(): void {
		if (this.shakeTimer !== null) clearTimeout(this.shakeTimer);
		this.patch({ shaking: true });
		this.shakeTimer = setTimeout(() => {
			this.shakeTimer = null;
			if (!this.closed) this.patch({ shaking: false });
		}, SHAKE_MS);
	}

	/**
	 * After a password unlock, where Touch ID exists but is not set up, offer it for a few
	 * seconds. The password is held only by the offer and only while it is shown.
	 */
	private async offerTouchId(password: string, email: string | null): Promise<void> {
		if (!this.biometricAvailable) return;
		const token = this.store.capture();
		let setting: string | null = null;
		try {
			setting = await invoke('get_setting', { key: 'biometric' });
		} catch {
			// Unreadable: offer it anyway; enabling writes the setting.
		}
		if (setting === 'true' || !this.store.isCurrent(token) || this.store.value.email !== email) return;
		let held: string | null = password;
		const expire = setTimeout(() => (held = null), TOUCH_ID_OFFER_MS);
		notify('info', translate('lock.enable_touchid'), {
			durationMs: TOUCH_ID_OFFER_MS,
			action: {
				label: translate('lock.enable'),
				run: () => {
					const secret = held;
					held = null;
					clearTimeout(expire);
					if (secret === null || !this.store.isCurrent(token) || this.store.value.email !== email) return;
					void setUpTouchId(this.store, token, secret);
				}
			}
		});
	}

	/** The screen goes away: nothing it started may act any more. */
	close(): void {
		this.closed = true;
		this.blurred();
		this.wait.stop();
		if (this.shakeTimer !== null) clearTimeout(this.shakeTimer);
	}
}

async function setUpTouchId(store: AppStore, token: ReturnType<AppStore['capture']>, password: string): Promise<void> {
	try {
		await invoke('setup_biometric', { password });
		await invoke('set_setting', { key: 'biometric', value: 'true' });
		if (store.isCurrent(token)) notify('success', translate('lock.touchid_enabled'));
	} catch {
		if (store.isCurrent(token)) notify('error', translate('lock.touchid_setup_failed'));
	}
}
