// Sign-in on a new device with e-mail, Secret Key and master password, with its second-factor
// step (a code, or a passkey where the account and the platform allow one). The same form
// re-authenticates the cloud session of this device, then replacing the local account.

import { invoke } from '$lib/ipc';
import type { UnlockResult } from '$lib/commands';
import type { UiError } from '$lib/errors';
import { app, type AppStore } from '$lib/stores/app';
import { clearReauth, needCode, reloadSync } from '$lib/stores/sync';
import { isTwoFactorRequired } from './auth_errors';
import { EntryFlow, type FlowState, type Outcome } from './flow';
import { isValidSecretKey, normalizeEmail, parseKitLink, secretKeyDisplay } from './formats';

export type SignInMode = 'new_device' | 'reauth';

export interface SignInState extends FlowState {
	step: 'form' | 'two_factor';
	passkeyAvailable: boolean;
	/** The request id of a running passkey ceremony. */
	passkeyRequest: string | null;
	/** The second factor completes this device's own cloud sign-in (not a new device's). */
	cloudSignIn?: boolean;
}

/** Reading and clearing the system clipboard, for the Emergency Kit link. */
export interface KitClipboard {
	read(): Promise<string>;
	clear(): Promise<void>;
}

export const systemClipboard: KitClipboard = {
	// The page itself may not read the clipboard: the program reads it and gives back only a
	// restore link (nothing when the clipboard holds anything else).
	async read() {
		try {
			const link = await invoke('clipboard_read_restore_link');
			return typeof link === 'string' ? link : '';
		} catch {
			return navigator.clipboard.readText();
		}
	},
	async clear() {
		try {
			await invoke('clipboard_clear');
		} catch {
			await navigator.clipboard.writeText('');
		}
	}
};

/** What `submit` led to, so the form knows when to drop the secrets it holds. */
export type SubmitResult = 'refused' | 'failed' | 'two_factor' | 'signed_in';

/** The second-factor step's failures that mean the parked sign-in is gone. */
function sessionExpired(error: UiError): boolean {
	return (
		error.code === 'session_locked' ||
		error.code === 'auth_expired' ||
		error.code === 'auth/invalid_token' ||
		error.message.toLowerCase().includes('pending')
	);
}

export class SignIn extends EntryFlow<SignInState> {
	constructor(
		readonly mode: SignInMode,
		store: AppStore = app,
		private readonly clipboard: KitClipboard = systemClipboard
	) {
		super({ busy: false, message: null, step: 'form', passkeyAvailable: false, passkeyRequest: null }, store);
	}

	/** "Paste Emergency Kit": the e-mail and Secret Key of a kit link on the clipboard. */
	async pasteKit(): Promise<{ email: string; secretKey: string } | null> {
		let text: string;
		try {
			text = await this.clipboard.read();
		} catch {
			this.say({ key: 'recover.paste_failed' });
			return null;
		}
		const kit = parseKitLink(text);
		if (kit === null) {
			this.say({ key: 'recover.paste_invalid' });
			return null;
		}
		// The link holds the Secret Key: it does not stay on the clipboard.
		await this.clipboard.clear().catch(() => {});
		this.say({ key: 'recover.paste_success' });
		return kit;
	}

	async submit(email: string, secretKey: string, password: string): Promise<SubmitResult> {
		if (!this.ready) return 'refused';
		// This device holds its Secret Key: its password alone signs it in again.
		if (this.mode === 'reauth' && secretKey.trim() === '') return this.signInAgain(password);
		const address = normalizeEmail(email);
		if (address === null) return this.refuse('recover.invalid_email');
		if (secretKey.trim() === '') return this.refuse('recover.need_secret_key');
		if (!isValidSecretKey(secretKey)) return this.refuse('recover.invalid_secret_key');
		if (password === '') return this.refuse('recover.need_password');
		const outcome = await this.call('recover_account', {
			email: address,
			password,
			secretKey: secretKeyDisplay(secretKey) as string,
			overwrite: this.mode === 'reauth'
		});
		if (outcome.kind === 'stale') {
			// A sign-in parked after the form was left would otherwise wait for its expiry.
			if (outcome.error !== null && isTwoFactorRequired(outcome.error)) this.cancel('cancel_pending_account_recovery');
			return 'failed';
		}
		if (outcome.kind === 'ok') {
			this.signedIn(outcome.value);
			return 'signed_in';
		}
		if (isTwoFactorRequired(outcome.error)) {
			this.patch({ step: 'two_factor', passkeyAvailable: false });
			void this.checkPasskey();
			return 'two_factor';
		}
		this.showFailure(outcome.error);
		return 'failed';
	}

	private async signInAgain(password: string): Promise<SubmitResult> {
		if (password === '') return this.refuse('recover.need_password');
		const outcome = await this.call('cloud_sign_in_again', { password });
		if (outcome.kind === 'stale') return 'failed';
		if (outcome.kind === 'ok') {
			this.signedInAgain();
			return 'signed_in';
		}
		if (isTwoFactorRequired(outcome.error)) {
			this.patch({ step: 'two_factor', passkeyAvailable: false, cloudSignIn: true });
			return 'two_factor';
		}
		if (outcome.error.code === 'secret_key_not_found') return this.refuse('recover.need_secret_key');
		this.showFailure(outcome.error);
		return 'failed';
	}

	private signedInAgain(): void {
		clearReauth();
		needCode(false);
		void reloadSync();
		void this.store.leaveEntry();
	}

	private refuse(key: string): SubmitResult {
		this.say({ key });
		return 'refused';
	}

	/** The account of this device, to prefill the re-authentication. */
	accountEmail(): Promise<string | null> {
		return this.quietly(() => invoke('get_account_email'));
	}

	private async checkPasskey(): Promise<void> {
		const outcome = await this.quietly(() => invoke('two_factor_passkey_available'));
		if (outcome === true && this.value.step === 'two_factor') this.patch({ passkeyAvailable: true });
	}

	private async quietly<T>(work: () => Promise<T>): Promise<T | null> {
		const token = this.store.capture();
		try {
			const value = await work();
			return this.closed || !this.store.isCurrent(token) ? null : value;
		} catch {
			return null;
		}
	}

	/** The second factor as a code: an authenticator code or a backup code. */
	async verify(code: string): Promise<void> {
		if (!this.ready || this.value.passkeyRequest !== null) return;
		const codeOrRecovery = code.trim();
		if (codeOrRecovery === '') {
			this.say({ key: 'recover_code.need_two_factor_code' });
			return;
		}
		if (this.value.cloudSignIn) {
			const outcome = await this.call('cloud_login_two_factor', { code: codeOrRecovery });
			if (outcome.kind === 'stale') return;
			if (outcome.kind === 'ok') this.signedInAgain();
			else if (outcome.error.code === 'auth_request') this.say({ key: 'two_factor.invalid_code' });
			else if (outcome.error.code === 'not_found' || sessionExpired(outcome.error)) this.patch({ step: 'form', cloudSignIn: false, message: { key: 'recover.two_factor_expired' } });
			else this.showFailure(outcome.error);
			return;
		}
		const outcome = await this.call('complete_recover_account_two_factor', { codeOrRecovery });
		this.stepAnswered(outcome);
	}

	/** The second factor as a platform passkey. */
	async usePasskey(): Promise<void> {
		if (!this.ready || this.value.passkeyRequest !== null) return;
		const requestId = crypto.randomUUID();
		this.patch({ passkeyRequest: requestId });
		const outcome = await this.call('complete_recover_account_passkey', { requestId });
		if (!this.closed) this.patch({ passkeyRequest: null });
		this.stepAnswered(outcome);
	}

	/** Stops waiting for the passkey; the ceremony's own answer then reports the cancellation. */
	cancelPasskey(): void {
		const requestId = this.value.passkeyRequest;
		if (requestId !== null) invoke('cancel_account_passkey', { requestId }).catch(() => {});
	}

	private stepAnswered(outcome: Outcome<UnlockResult, string>): void {
		if (outcome.kind === 'stale') return;
		if (outcome.kind === 'ok') {
			this.signedIn(outcome.value);
			return;
		}
		const error = outcome.error;
		if (error.code === 'key_material_invalid') {
			this.backToForm({ key: 'recover.key_material_invalid' });
		} else if (sessionExpired(error)) {
			this.backToForm({ key: 'recover.two_factor_expired' });
		} else if (error.code === 'wrong_password' || error.code === 'invalid_input') {
			this.say({ key: 'two_factor.invalid_code' });
		} else {
			this.showFailure(error);
		}
	}

	private backToForm(message: { key: string }): void {
		this.cancel('cancel_pending_account_recovery');
		this.patch({ step: 'form', passkeyAvailable: false, message });
	}

	/** "Back" from the second-factor step. */
	back(): void {
		if (this.value.cloudSignIn) {
			this.patch({ step: 'form', cloudSignIn: false, message: null });
			return;
		}
		this.cancelPasskey();
		this.cancel('cancel_pending_account_recovery');
		this.wait.stop();
		this.patch({ step: 'form', passkeyAvailable: false, message: null });
	}

	private signedIn(result: UnlockResult): void {
		this.store.applyUnlockResult(result.email, result);
		clearReauth();
		void reloadSync();
	}

	/** The form goes away: a parked sign-in is dropped. */
	override close(): void {
		if (this.closed) return;
		this.cancelPasskey();
		this.cancel('cancel_pending_account_recovery');
		super.close();
	}
}
