// Two-factor authentication in the security section: its status, turning it on with an
// authenticator app, the backup (recovery) codes shown once, replacing the authenticator,
// new backup codes and turning it off. Every failure is shown through the cloud error table of
// the sign-in screens, with its wait when the service asks for one.

import { get, writable, type Readable } from 'svelte/store';
import { commandError, type UiError } from '$lib/errors';
import { invoke, saveDialog } from '$lib/ipc';
import { authErrorMessage, rateLimitWait } from '$lib/entry/auth_errors';
import { Countdown } from '$lib/entry/countdown';
import type { Message } from '$lib/entry/message';
import { clipboardDelay } from '$lib/vault/clipboard';
import { translate } from '$lib/i18n';
import { sentences } from '$lib/vault/texts';

export const RECOVERY_CODES_FILE = 'corvane-2fa-recovery-codes.txt';
export const RECOVERY_CODES_FILTERS = [{ name: 'Text', extensions: ['txt'] }];
/** At or below this many backup codes the section asks for a new set. */
export const LOW_CODES = 2;

/** The notice of copied backup codes, with when the clipboard clears, as two sentences. */
export function recoveryCopiedText(secs: number): string {
	const copied = translate('two_factor.recovery_copied');
	return secs > 0 ? sentences(copied, translate('common.clipboard_auto_clear_secs', { secs })) : copied;
}

export type TwoFactorStatusState =
	| { status: 'loading' }
	| { status: 'unknown'; message: Message }
	| { status: 'ready'; enabled: boolean; remaining: number };

/** What the dialog of the section is doing. */
export type TwoFactorStep =
	| { step: 'none' }
	| { step: 'setup_scan'; secret: string; uri: string }
	| { step: 'rotate_start' }
	| { step: 'rotate_scan'; rotationId: string; secret: string; uri: string }
	| { step: 'regenerate' }
	| { step: 'disable' }
	| { step: 'codes'; codes: string[]; fresh: 'setup' | 'regenerate' }
	| { step: 'rotated' };

/** White space removed; exactly six digits or null. */
export function cleanCode(text: string): string | null {
	const code = text.replace(/\s+/g, '');
	return /^\d{6}$/.test(code) ? code : null;
}

export class TwoFactorSection {
	private readonly statusStore = writable<TwoFactorStatusState>({ status: 'loading' });
	private readonly stepStore = writable<TwoFactorStep>({ step: 'none' });
	private readonly busyStore = writable(false);
	private readonly errorStore = writable<Message | null>(null);
	readonly status: Readable<TwoFactorStatusState> = { subscribe: this.statusStore.subscribe };
	readonly step: Readable<TwoFactorStep> = { subscribe: this.stepStore.subscribe };
	readonly busy: Readable<boolean> = { subscribe: this.busyStore.subscribe };
	readonly error: Readable<Message | null> = { subscribe: this.errorStore.subscribe };
	readonly wait = new Countdown(250);
	private closed = false;

	async load(): Promise<void> {
		this.statusStore.set({ status: 'loading' });
		try {
			const s = await invoke('two_factor_status');
			if (this.closed) return;
			const remaining = Number(s?.recovery_codes_remaining);
			this.statusStore.set({ status: 'ready', enabled: s?.enabled === true, remaining: Number.isFinite(remaining) ? remaining : 0 });
		} catch (err) {
			if (!this.closed) this.statusStore.set({ status: 'unknown', message: authErrorMessage(commandError('two_factor_status', err)) });
		}
	}

	lowCodes(): boolean {
		const s = get(this.statusStore);
		return s.status === 'ready' && s.enabled && s.remaining <= LOW_CODES;
	}

	// One request at a time; a failure's text and wait are shown, success clears them.
	private async run<T>(work: () => Promise<T>, name: Parameters<typeof commandError>[0]): Promise<T | null> {
		if (get(this.busyStore) || this.wait.active) return null;
		this.busyStore.set(true);
		this.errorStore.set(null);
		try {
			return await work();
		} catch (err) {
			if (this.closed) return null;
			this.fail(commandError(name, err));
			return null;
		} finally {
			this.busyStore.set(false);
		}
	}

	private fail(e: UiError): void {
		this.errorStore.set(authErrorMessage(e));
		const wait = rateLimitWait(e);
		if (wait > 0) this.wait.start(wait);
	}

	private show(step: TwoFactorStep): void {
		this.errorStore.set(null);
		this.stepStore.set(step);
	}

	async startSetup(): Promise<void> {
		const answer = await this.run(() => invoke('two_factor_setup'), 'two_factor_setup');
		if (answer && !this.closed) this.show({ step: 'setup_scan', secret: answer.secret_base32, uri: answer.otpauth_uri });
	}

	/** The code the authenticator shows; an expired set-up starts again. */
	async confirmSetup(text: string): Promise<void> {
		const code = cleanCode(text);
		if (code === null) {
			this.errorStore.set({ key: 'two_factor.invalid_code_format' });
			return;
		}
		let expired = false;
		const answer = await this.run(async () => {
			try {
				return await invoke('two_factor_confirm', { code });
			} catch (err) {
				if (commandError('two_factor_confirm', err).code === 'auth/two_factor_setup_expired') expired = true;
				throw err;
			}
		}, 'two_factor_confirm');
		if (this.closed) return;
		if (expired) {
			const message = get(this.errorStore);
			await this.startSetup();
			if (get(this.errorStore) === null) this.errorStore.set(message);
			return;
		}
		if (answer) {
			this.show({ step: 'codes', codes: answer.recovery_codes ?? [], fresh: 'setup' });
			await this.load();
		}
	}

	beginRotation(): void {
		this.show({ step: 'rotate_start' });
	}

	async startRotation(password: string, text: string): Promise<void> {
		const code = cleanCode(text);
		if (code === null) {
			this.errorStore.set({ key: 'two_factor.invalid_code_format' });
			return;
		}
		const answer = await this.run(() => invoke('two_factor_start_rotation', { password, code }), 'two_factor_start_rotation');
		if (answer && !this.closed) this.show({ step: 'rotate_scan', rotationId: answer.rotation_id, secret: answer.secret_base32, uri: answer.otpauth_uri });
	}

	async confirmRotation(text: string): Promise<void> {
		const s = get(this.stepStore);
		if (s.step !== 'rotate_scan') return;
		const code = cleanCode(text);
		if (code === null) {
			this.errorStore.set({ key: 'two_factor.invalid_code_format' });
			return;
		}
		const answer = await this.run(() => invoke('two_factor_confirm_rotation', { rotationId: s.rotationId, code }), 'two_factor_confirm_rotation');
		if (answer && !this.closed) {
			this.show({ step: 'rotated' });
			await this.load();
		}
	}

	beginRegenerate(): void {
		this.show({ step: 'regenerate' });
	}

	async regenerate(password: string): Promise<void> {
		const answer = await this.run(() => invoke('two_factor_regenerate', { password }), 'two_factor_regenerate');
		if (answer && !this.closed) {
			this.show({ step: 'codes', codes: answer.recovery_codes ?? [], fresh: 'regenerate' });
			await this.load();
		}
	}

	beginDisable(): void {
		this.show({ step: 'disable' });
	}

	async disable(password: string): Promise<boolean> {
		let done = false;
		await this.run(async () => {
			await invoke('two_factor_disable', { password });
			done = true;
		}, 'two_factor_disable');
		if (done && !this.closed) {
			this.show({ step: 'none' });
			await this.load();
		}
		return done;
	}

	/** Leaves the dialog; a replacement begun is abandoned with the service. */
	close(): void {
		const s = get(this.stepStore);
		if (s.step === 'rotate_scan') invoke('two_factor_cancel_rotation', { rotationId: s.rotationId }).catch(() => {});
		this.wait.stop();
		this.show({ step: 'none' });
	}

	/** Copies the codes as a hidden value, cleared after the settings' delay; the delay or false. */
	async copyCodes(codes: string[]): Promise<number | false> {
		const secs = await clipboardDelay();
		try {
			await invoke('clipboard_copy', { text: codes.join('\n'), clearAfterSecs: secs });
			return secs;
		} catch {
			return false;
		}
	}

	/** Saves the codes where the user chooses; null when the dialog was cancelled. */
	async saveCodes(codes: string[]): Promise<boolean | null> {
		let path: string | null;
		try {
			path = await saveDialog({ defaultPath: RECOVERY_CODES_FILE, filters: RECOVERY_CODES_FILTERS });
		} catch {
			return false;
		}
		if (path === null) return null;
		try {
			await invoke('two_factor_export', { path, recoveryCodes: codes });
			return true;
		} catch {
			return false;
		}
	}

	dispose(): void {
		this.closed = true;
		this.wait.stop();
		const s = get(this.stepStore);
		if (s.step === 'rotate_scan') invoke('two_factor_cancel_rotation', { rotationId: s.rotationId }).catch(() => {});
	}
}
