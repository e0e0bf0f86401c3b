// The forgotten-password dialog of the lock screen: it recommends the Recovery Code, warns that
// a reset erases the vault, and sends the reset e-mail.

import { get, writable, type Readable } from 'svelte/store';
import { commandError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import type { Message } from './message';

export interface ForgotPasswordState {
	step: 'start' | 'sent';
	busy: boolean;
	message: Message | null;
	/** The failure's own text, shown under "Failed to send reset email". */
	detail: string | null;
	sentTo: string | null;
}

export class ForgotPassword {
	private readonly current = writable<ForgotPasswordState>({ step: 'start', busy: false, message: null, detail: null, sentTo: null });
	readonly state: Readable<ForgotPasswordState> = { subscribe: this.current.subscribe };
	private closed = false;

	constructor(private readonly store: AppStore = app) {}

	private patch(changes: Partial<ForgotPasswordState>): void {
		this.current.update((s) => ({ ...s, ...changes }));
	}

	useRecoveryCode(): void {
		this.store.openEntry('recover_code');
	}

	/** Opens the reset screen without a link, to paste the one from the e-mail. */
	pasteLinkManually(email: string): void {
		const known = email.trim().toLowerCase();
		this.store.openEntry('reset_password', { resetToken: null, resetEmail: known.includes('@') ? known : null });
	}

	async send(email: string): Promise<void> {
		if (get(this.current).busy) return;
		const address = email.trim();
		if (address === '' || !address.includes('@')) {
			this.patch({ message: { key: 'forgot_password.invalid_email' }, detail: null });
			return;
		}
		this.patch({ busy: true, message: null, detail: null });
		const token = this.store.capture();
		try {
			await invoke('request_password_reset', { email: address });
			if (this.closed || !this.store.isCurrent(token)) return;
			this.patch({ step: 'sent', sentTo: address });
		} catch (err) {
			if (this.closed || !this.store.isCurrent(token)) return;
			this.patch({ message: { key: 'forgot_password.send_failed' }, detail: commandError('request_password_reset', err).message || null });
		} finally {
			if (!this.closed) this.patch({ busy: false });
		}
	}

	close(): void {
		this.closed = true;
	}
}
