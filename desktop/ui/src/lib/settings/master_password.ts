// "Change Master Password": the current password, a new one of at least 10 characters that
// its confirmation repeats and whose strength, scored for exactly that text, is at least 3.
// The change itself is one command; the vault window locks when the backend announces it.

import { get, writable, type Readable } from 'svelte/store';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { MIN_PASSWORD_LENGTH, MIN_SCORE, StrengthCheck } from '$lib/entry/strength';

/** The settings page scores a new password this long after the last keystroke. */
export const SETTINGS_STRENGTH_DELAY_MS = 250;

export type ChangeState =
	| { status: 'editing'; problem: string | null }
	| { status: 'changing' }
	| { status: 'changed'; itemsUploaded: number }
	| { status: 'failed'; text: string };

export class MasterPasswordChange {
	readonly strength = new StrengthCheck(SETTINGS_STRENGTH_DELAY_MS);
	private readonly current = writable<ChangeState>({ status: 'editing', problem: null });
	readonly state: Readable<ChangeState> = { subscribe: this.current.subscribe };
	private closed = false;

	/** The first rule the fields break, as a text key; null when they may be sent. */
	async problemOf(current: string, next: string, confirm: string): Promise<string | null> {
		if (current === '') return 'settings.enter_current_password';
		if ([...next].length < MIN_PASSWORD_LENGTH) return 'settings.password_min_length';
		if (next !== confirm) return 'settings.passwords_mismatch';
		this.strength.update(next);
		const verdict = await this.settled(next);
		return verdict !== null && verdict >= MIN_SCORE ? null : 'settings.password_too_weak';
	}

	// The score of exactly this text, once its check has answered; null when it could not.
	private settled(password: string): Promise<number | null> {
		return new Promise((resolve) => {
			let unsubscribe: (() => void) | null = null;
			let done = false;
			unsubscribe = this.strength.state.subscribe(() => {
				const verdict = this.strength.verdictFor(password);
				if (verdict.status === 'checking' || done) return;
				done = true;
				resolve(verdict.status === 'scored' ? verdict.score : null);
				queueMicrotask(() => unsubscribe?.());
			});
			if (done) unsubscribe();
		});
	}

	async submit(current: string, next: string, confirm: string): Promise<boolean> {
		if (get(this.current).status === 'changing') return false;
		const problem = await this.problemOf(current, next, confirm);
		if (this.closed) return false;
		if (problem !== null) {
			this.current.set({ status: 'editing', problem });
			return false;
		}
		this.current.set({ status: 'changing' });
		try {
			const answer = await invoke('master_password_change', { oldPassword: current, newPassword: next });
			if (this.closed) return false;
			const uploaded = Number(answer?.items_uploaded);
			this.current.set({ status: 'changed', itemsUploaded: Number.isFinite(uploaded) ? uploaded : 0 });
			return true;
		} catch (err) {
			if (this.closed) return false;
			const e = commandError('master_password_change', err);
			this.current.set({
				status: 'failed',
				text: e.code === 'wrong_password' ? translate('settings.wrong_current_password') : failureText(e, 'mpw.failed')
			});
			return false;
		}
	}

	reset(): void {
		this.current.set({ status: 'editing', problem: null });
	}

	dispose(): void {
		this.closed = true;
		this.strength.dispose();
	}
}
