// The password reset from the e-mailed link. It erases the vault: the account gets a new key
// hierarchy and a new Secret Key, and everything stored in it is gone.

import type { RegisterResult } from '$lib/commands';
import { EmergencyKitSave } from '$lib/emergency_kit';
import type { UiError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { authErrorMessage, isTwoFactorRequired } from './auth_errors';
import { EntryFlow, type FlowState, type Outcome } from './flow';
import { normalizeEmail, parseResetInput } from './formats';
import { enterWithNewKey, SecretKeyCopy, type NewSecretKey } from './new_account';
import { newPasswordMessageKey, newPasswordProblem, StrengthCheck } from './strength';

export type ResetStep = 'paste' | 'warn' | 'form' | 'two_factor' | 'secret_key';

export interface ResetPasswordState extends FlowState {
	step: ResetStep;
	email: string | null;
	acknowledged: boolean;
	reset: NewSecretKey | null;
}

/** The reset link no longer works: the service refused its token. */
export function tokenExpired(error: UiError): boolean {
	if (error.code === 'auth_expired') return true;
	return error.code === 'invalid_input' && /token|expired|\b401\b/i.test(error.message);
}

export class ResetPassword extends EntryFlow<ResetPasswordState> {
	readonly strength = new StrengthCheck();
	readonly copy = new SecretKeyCopy();
	readonly kit = new EmergencyKitSave();
	// The token never enters the screen's state, which components render.
	private token: string | null;

	constructor(store: AppStore = app) {
		const { resetToken, resetEmail } = store.value;
		const email = normalizeEmail(resetEmail);
		const token = resetToken !== null && resetToken.trim() !== '' && email !== null ? resetToken : null;
		super({ busy: false, message: null, step: token === null ? 'paste' : 'warn', email, acknowledged: false, reset: null }, store);
		this.token = token;
	}

	/** A bare token needs the e-mail of this device's account. */
	async prefill(): Promise<void> {
		if (this.value.email !== null) return;
		const token = this.store.capture();
		const email = await invoke('get_account_email').catch(() => null);
		if (!this.closed && this.store.isCurrent(token) && this.value.email === null) this.patch({ email: normalizeEmail(email) });
	}

	/** The paste step: the link (or its token) from the reset e-mail. */
	paste(text: string): boolean {
		const input = parseResetInput(text, this.value.email);
		if ('error' in input) {
			this.say({ key: `reset_password.${input.error}` });
			return false;
		}
		this.token = input.token;
		this.patch({ step: 'warn', email: input.email, acknowledged: false, message: null });
		return true;
	}

	acknowledge(value: boolean): void {
		this.patch({ acknowledged: value });
	}

	/** From the warning to the new password, only once the loss was acknowledged. */
	proceed(): void {
		if (this.value.step === 'warn' && this.value.acknowledged) this.patch({ step: 'form', message: null });
	}

	async submit(password: string, confirm: string): Promise<boolean> {
		const { email } = this.value;
		if (!this.ready || this.token === null || email === null) return false;
		const problem = newPasswordProblem(password, confirm, this.strength);
		if (problem !== null) {
			this.say({ key: newPasswordMessageKey(problem, 'reset_password') });
			return false;
		}
		const outcome = await this.call('reset_password', { token: this.token, email, newPassword: password });
		if (outcome.kind === 'stale') {
			if (outcome.error !== null && isTwoFactorRequired(outcome.error)) this.cancel('cancel_pending_password_reset');
			return false;
		}
		if (outcome.kind === 'error' && isTwoFactorRequired(outcome.error)) {
			this.patch({ step: 'two_factor' });
			return true;
		}
		return this.answered(outcome);
	}

	async verify(code: string): Promise<void> {
		if (!this.ready) return;
		const codeOrRecovery = code.trim();
		if (codeOrRecovery === '') {
			this.say({ key: 'recover_code.need_two_factor_code' });
			return;
		}
		const outcome = await this.call('complete_password_reset_two_factor', { codeOrRecovery });
		if (outcome.kind === 'error' && !tokenExpired(outcome.error)) {
			const error = outcome.error;
			if (error.code === 'session_locked') {
				this.cancel('cancel_pending_password_reset');
				this.patch({ step: 'form', message: { key: 'recover.two_factor_expired' } });
				return;
			}
			if (error.code === 'wrong_password' || error.code === 'invalid_input') {
				this.say({ key: 'two_factor.invalid_code' });
				return;
			}
		}
		this.answered(outcome);
	}

	private answered(outcome: Outcome<RegisterResult, string>): boolean {
		if (outcome.kind === 'stale') return false;
		if (outcome.kind === 'error') {
			if (tokenExpired(outcome.error)) {
				this.startOver({ key: 'reset_password.token_expired' });
			} else {
				this.showFailure(outcome.error);
			}
			return false;
		}
		this.token = null;
		this.patch({
			step: 'secret_key',
			reset: {
				email: this.value.email as string,
				secretKey: outcome.value.secret_key_display,
				requiresReauth: outcome.value.requires_reauth === true
			}
		});
		return true;
	}

	/** "Start over": back to pasting a link, the pending reset dropped. */
	startOver(message: { key: string } | null = null): void {
		this.cancel('cancel_pending_password_reset');
		this.token = null;
		this.wait.stop();
		this.patch({ step: 'paste', acknowledged: false, message });
	}

	async continue(): Promise<void> {
		const reset = this.value.reset;
		if (reset === null || this.value.busy) return;
		this.patch({ busy: true, message: null });
		const failure = await enterWithNewKey(this.store, reset);
		if (this.closed) return;
		this.patch({ busy: false, message: failure === null ? null : authErrorMessage(failure) });
	}

	/** "Cancel": the pending reset is dropped and the screen left. */
	leave(): Promise<void> {
		this.close();
		return this.store.leaveEntry();
	}

	override close(): void {
		if (this.closed) return;
		this.cancel('cancel_pending_password_reset');
		this.token = null;
		this.strength.dispose();
		this.copy.dispose();
		this.kit.dispose();
		this.patch({ reset: null });
		super.close();
	}
}
