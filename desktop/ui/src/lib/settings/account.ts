// The account section: what the cloud says of the signed-in account, and deleting it, which
// needs the account's e-mail typed out first.

import { get, writable, type Readable } from 'svelte/store';
import type { AccountInfo } from '$lib/commands';
import { failureText } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { normalizeEmail } from '$lib/entry/formats';
import { broadcast } from '$lib/window_sync';

/** How long "Account deleted" stays before the windows move on. */
export const DELETED_CLOSE_DELAY_MS = 800;

export type AccountState =
	| { status: 'loading' }
	| { status: 'failed'; text: string }
	| { status: 'ready'; info: AccountInfo }
	| { status: 'deleting'; info: AccountInfo }
	| { status: 'deleted' };

export class AccountSection {
	private readonly current = writable<AccountState>({ status: 'loading' });
	readonly state: Readable<AccountState> = { subscribe: this.current.subscribe };
	private closed = false;

	constructor(private readonly closeWindow: () => void) {}

	async load(): Promise<void> {
		this.current.set({ status: 'loading' });
		try {
			const info = await invoke('get_account_info');
			if (!this.closed) this.current.set({ status: 'ready', info });
		} catch (err) {
			if (!this.closed) this.current.set({ status: 'failed', text: failureText(err, 'two_factor.request_failed') });
		}
	}

	/** Whether what was typed is the account's e-mail. */
	confirms(typed: string): boolean {
		const s = get(this.current);
		if (s.status !== 'ready') return false;
		const email = normalizeEmail(typed);
		return email !== null && email === normalizeEmail(s.info.email);
	}

	/** Deletes the account; null on success, else the text to show. */
	async remove(typed: string): Promise<string | null> {
		const s = get(this.current);
		if (s.status !== 'ready' || !this.confirms(typed)) return null;
		this.current.set({ status: 'deleting', info: s.info });
		try {
			await invoke('delete_account');
		} catch (err) {
			this.current.set({ status: 'ready', info: s.info });
			return failureText(err, 'settings.account_delete_failed');
		}
		this.current.set({ status: 'deleted' });
		setTimeout(() => {
			void broadcast({ kind: 'reload' }).then(() => this.closeWindow());
		}, DELETED_CLOSE_DELAY_MS);
		return null;
	}

	dispose(): void {
		this.closed = true;
	}
}
