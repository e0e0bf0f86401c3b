// Account creation: e-mail and a new master password, then the new Secret Key.

import { EmergencyKitSave } from '$lib/emergency_kit';
import { app, type AppStore } from '$lib/stores/app';
import { authErrorMessage } from './auth_errors';
import { EntryFlow, type FlowState } from './flow';
import { normalizeEmail } from './formats';
import { enterWithNewKey, SecretKeyCopy, type NewSecretKey } from './new_account';
import { newPasswordMessageKey, newPasswordProblem, StrengthCheck } from './strength';

export interface RegisterState extends FlowState {
	step: 'form' | 'secret_key';
	created: NewSecretKey | null;
}

export class Register extends EntryFlow<RegisterState> {
	readonly strength = new StrengthCheck();
	readonly copy = new SecretKeyCopy();
	readonly kit = new EmergencyKitSave();

	constructor(store: AppStore = app) {
		super({ busy: false, message: null, step: 'form', created: null }, store);
	}

	/** Checks in order, then creates the account; true when the Secret Key step is reached. */
	async submit(email: string, password: string, confirm: string): Promise<boolean> {
		if (!this.ready) return false;
		const address = normalizeEmail(email);
		if (address === null) {
			this.say({ key: 'register.invalid_email' });
			return false;
		}
		const problem = newPasswordProblem(password, confirm, this.strength);
		if (problem !== null) {
			this.say({ key: newPasswordMessageKey(problem, 'register') });
			return false;
		}
		const outcome = await this.call('register', { email: address, password });
		if (outcome.kind === 'stale') return false;
		if (outcome.kind === 'error') {
			this.showFailure(outcome.error);
			return false;
		}
		this.patch({
			step: 'secret_key',
			created: { email: address, secretKey: outcome.value.secret_key_display, requiresReauth: outcome.value.requires_reauth === true }
		});
		return true;
	}

	/** The person changed the form: a message about what was sent before no longer holds. */
	edited(): void {
		if (this.value.message !== null && !this.value.busy) this.say(null);
	}

	/** "I've saved it, continue". */
	async continue(): Promise<void> {
		const created = this.value.created;
		if (created === null || this.value.busy) return;
		this.patch({ busy: true, message: null });
		const failure = await enterWithNewKey(this.store, created);
		if (this.closed) return;
		this.patch({ busy: false, message: failure === null ? null : authErrorMessage(failure) });
	}

	override close(): void {
		this.strength.dispose();
		this.copy.dispose();
		this.kit.dispose();
		this.patch({ created: null });
		super.close();
	}
}
