// Recovery with a Recovery Code: a new master password and a new Secret Key for the account,
// with a second-factor step when the account asks for one.

import type { RecoverByCodeResult } from '$lib/commands';
import { EmergencyKitSave } from '$lib/emergency_kit';
import type { UiError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { authErrorMessage, isTwoFactorRequired } from './auth_errors';
import { EntryFlow, type FlowState, type Outcome } from './flow';
import { isValidRecoveryCode, normalizeEmail, normalizeRecoveryCode } from './formats';
import { enterWithNewKey, SecretKeyCopy, type NewSecretKey } from './new_account';
import { newPasswordMessageKey, newPasswordProblem, StrengthCheck } from './strength';

export interface RecoveryCodeState extends FlowState {
	step: 'form' | 'two_factor' | 'secret_key';
	email: string;
	recovered: NewSecretKey | null;
}

export type RecoverySubmit = 'refused' | 'failed' | 'two_factor' | 'recovered';

function flowExpired(error: UiError): boolean {
	return error.code === 'session_locked' || error.message.toLowerCase().includes('expired');
}

export class RecoveryCode extends EntryFlow<RecoveryCodeState> {
	readonly strength = new StrengthCheck();
	readonly copy = new SecretKeyCopy();
	readonly kit = new EmergencyKitSave();

	/**
	 * `overwrite`: an account of this device is replaced (recovery from the lock screen rather
	 * than on a device without one).
	 */
	constructor(
		private readonly overwrite: boolean,
		prefillEmail: string | null = null,
		store: AppStore = app
	) {
		super({ busy: false, message: null, step: 'form', email: prefillEmail ?? '', recovered: null }, store);
	}

	/** Without an e-mail from the previous screen, the account of this device gives one. */
	async prefill(): Promise<void> {
		if (this.value.email !== '') return;
		const token = this.store.capture();
		const email = await invoke('get_account_email').catch(() => null);
		if (!this.closed && this.store.isCurrent(token) && email && this.value.email === '') this.patch({ email });
	}

	async submit(email: string, code: string, password: string, confirm: string): Promise<RecoverySubmit> {
		if (!this.ready) return 'refused';
		const address = normalizeEmail(email);
		if (address === null) return this.refuse('recover_code.invalid_email');
		if (code.trim() === '') return this.refuse('recover_code.need_code');
		const recoveryCode = normalizeRecoveryCode(code);
		if (!isValidRecoveryCode(recoveryCode)) return this.refuse('recover_code.invalid_code');
		const problem = newPasswordProblem(password, confirm, this.strength);
		if (problem !== null) return this.refuse(newPasswordMessageKey(problem, 'recover_code'));
		this.patch({ email: address });
		const outcome = await this.call('recover_with_recovery_code', {
			email: address,
			recoveryCode,
			newPassword: password,
			overwrite: this.overwrite
		});
		if (outcome.kind === 'stale') {
			if (outcome.error !== null && isTwoFactorRequired(outcome.error)) this.cancel('cancel_pending_recovery_code');
			return 'failed';
		}
		if (outcome.kind === 'error' && isTwoFactorRequired(outcome.error)) {
			this.patch({ step: 'two_factor' });
			return 'two_factor';
		}
		return this.answered(outcome) ? 'recovered' : 'failed';
	}

	private refuse(key: string): RecoverySubmit {
		this.say({ key });
		return 'refused';
	}

	async verify(code: string): Promise<void> {
		if (!this.ready) return;
		const codeOrRecovery = code.trim();
		if (codeOrRecovery === '') {
			this.say({ key: 'recover_code.need_two_factor_code' });
			return;
		}
		const outcome = await this.call('complete_recovery_code_two_factor', { codeOrRecovery });
		if (outcome.kind === 'error') {
			const error = outcome.error;
			if (flowExpired(error)) {
				this.backToForm({ key: 'recover.two_factor_expired' });
				return;
			}
			if (error.code === 'key_material_invalid') {
				this.backToForm({ key: 'recover.key_material_invalid' });
				return;
			}
			if (error.code === 'wrong_password' || error.code === 'invalid_input') {
				this.say({ key: 'two_factor.invalid_code' });
				return;
			}
		}
		this.answered(outcome);
	}

	private answered(outcome: Outcome<RecoverByCodeResult, string>): boolean {
		if (outcome.kind === 'stale') return false;
		if (outcome.kind === 'error') {
			this.showFailure(outcome.error);
			return false;
		}
		const result = outcome.value;
		this.patch({
			step: 'secret_key',
			recovered: { email: result.email, secretKey: result.secret_key_display, requiresReauth: result.requires_reauth === true }
		});
		return true;
	}

	private backToForm(message: { key: string }): void {
		this.cancel('cancel_pending_recovery_code');
		this.patch({ step: 'form', message });
	}

	/** "Back" from the second-factor step. */
	back(): void {
		this.cancel('cancel_pending_recovery_code');
		this.wait.stop();
		this.patch({ step: 'form', message: null });
	}

	async continue(): Promise<void> {
		const recovered = this.value.recovered;
		if (recovered === null || this.value.busy) return;
		this.patch({ busy: true, message: null });
		const failure = await enterWithNewKey(this.store, recovered);
		if (this.closed) return;
		this.patch({ busy: false, message: failure === null ? null : authErrorMessage(failure) });
	}

	override close(): void {
		if (this.closed) return;
		this.cancel('cancel_pending_recovery_code');
		this.strength.dispose();
		this.copy.dispose();
		this.kit.dispose();
		this.patch({ recovered: null });
		super.close();
	}
}
