// Account passkeys, shown while two-factor authentication is on: the list, adding one (a name,
// the master password and a code, then the security-key ceremony), renaming and revoking. The
// password and code leave the form as soon as a request is sent.

import { get, writable, type Readable } from 'svelte/store';
import type { AccountPasskey } from '$lib/commands';
import { commandError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { authErrorMessage } from '$lib/entry/auth_errors';
import type { Message } from '$lib/entry/message';

export type PasskeyListState =
	| { status: 'loading' }
	| { status: 'failed'; message: Message }
	| { status: 'ready'; available: boolean; offered: boolean; credentials: AccountPasskey[] };

export interface PasskeyFields {
	name: string;
	password: string;
	code: string;
}

export class PasskeySection {
	private readonly listStore = writable<PasskeyListState>({ status: 'loading' });
	private readonly busyStore = writable(false);
	private readonly errorStore = writable<Message | null>(null);
	readonly list: Readable<PasskeyListState> = { subscribe: this.listStore.subscribe };
	readonly busy: Readable<boolean> = { subscribe: this.busyStore.subscribe };
	readonly error: Readable<Message | null> = { subscribe: this.errorStore.subscribe };
	private pendingRequest: string | null = null;
	private closed = false;

	constructor(private readonly newRequestId: () => string = () => crypto.randomUUID()) {}

	async load(): Promise<void> {
		this.listStore.set({ status: 'loading' });
		try {
			const answer = await invoke('account_passkey_list');
			if (this.closed) return;
			const credentials = Array.isArray(answer?.credentials) ? answer.credentials : [];
			// A service without a relying-party domain offers no passkeys at all: that is not this
			// device's shortcoming, and the section says which it is.
			const offered = typeof answer?.rp_id === 'string' && answer.rp_id !== '';
			this.listStore.set({ status: 'ready', available: answer?.available === true, offered, credentials });
		} catch (err) {
			if (!this.closed) this.listStore.set({ status: 'failed', message: authErrorMessage(commandError('account_passkey_list', err)) });
		}
	}

	clearError(): void {
		this.errorStore.set(null);
	}

	/** Adds a passkey; the fields' secrets are emptied before the request goes. */
	async add(fields: PasskeyFields): Promise<boolean> {
		if (get(this.busyStore)) return false;
		const name = fields.name.trim();
		const password = fields.password;
		const code = fields.code.replace(/\s+/g, '');
		fields.password = '';
		fields.code = '';
		const requestId = this.newRequestId();
		this.pendingRequest = requestId;
		return this.request(() => invoke('account_passkey_add', { name, password, code, requestId }), 'account_passkey_add', () => {
			this.pendingRequest = null;
		});
	}

	/** Closing the add dialog while its ceremony runs abandons that ceremony. */
	abandonAdd(): void {
		const requestId = this.pendingRequest;
		this.pendingRequest = null;
		if (requestId !== null) invoke('cancel_account_passkey', { requestId }).catch(() => {});
	}

	async rename(id: string, name: string): Promise<boolean> {
		const trimmed = name.trim();
		if (trimmed === '') return false;
		return this.request(() => invoke('account_passkey_rename', { id, name: trimmed }), 'account_passkey_rename');
	}

	async revoke(id: string, fields: { password: string; code: string }): Promise<boolean> {
		const password = fields.password;
		const code = fields.code.replace(/\s+/g, '');
		fields.password = '';
		fields.code = '';
		return this.request(() => invoke('account_passkey_revoke', { id, password, code }), 'account_passkey_revoke');
	}

	private async request(work: () => Promise<unknown>, name: Parameters<typeof commandError>[0], always?: () => void): Promise<boolean> {
		if (get(this.busyStore)) return false;
		this.busyStore.set(true);
		this.errorStore.set(null);
		try {
			await work();
			if (this.closed) return false;
			await this.load();
			return true;
		} catch (err) {
			if (!this.closed) this.errorStore.set(authErrorMessage(commandError(name, err)));
			return false;
		} finally {
			always?.();
			this.busyStore.set(false);
		}
	}

	dispose(): void {
		this.closed = true;
		this.abandonAdd();
	}
}
