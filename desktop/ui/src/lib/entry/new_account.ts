// The last step of registration, Recovery-Code recovery and password reset: the new Secret Key
// is shown once, copied with a timed clear, and the vault is entered only after the user has
// confirmed saving it.

import { writable, type Readable } from 'svelte/store';
import type { UiError } from '$lib/errors';
import { commandError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import type { AppStore } from '$lib/stores/app';

/** A copied Secret Key is cleared from the clipboard after this long. */
export const SECRET_KEY_CLEAR_SECS = 60;
export const COPIED_MS = 2000;

export interface NewSecretKey {
	email: string;
	secretKey: string;
	requiresReauth: boolean;
}

export class SecretKeyCopy {
	private readonly current = writable<'idle' | 'copying' | 'copied' | 'failed'>('idle');
	readonly state: Readable<'idle' | 'copying' | 'copied' | 'failed'> = { subscribe: this.current.subscribe };
	private timer: ReturnType<typeof setTimeout> | null = null;

	async copy(secretKey: string): Promise<void> {
		if (this.timer !== null) clearTimeout(this.timer);
		this.current.set('copying');
		try {
			await invoke('clipboard_copy', { text: secretKey, clearAfterSecs: SECRET_KEY_CLEAR_SECS });
		} catch {
			this.current.set('failed');
			return;
		}
		this.current.set('copied');
		this.timer = setTimeout(() => {
			this.timer = null;
			this.current.set('idle');
		}, COPIED_MS);
	}

	dispose(): void {
		if (this.timer !== null) clearTimeout(this.timer);
	}
}

/**
 * Continues from the new Secret Key: into the re-authentication form when the device must sign
 * in again, else into the vault with a fresh snapshot. Answers the failure of the snapshot, or
 * null; nothing happens when the interface state changed meanwhile.
 */
export async function enterWithNewKey(store: AppStore, key: NewSecretKey): Promise<UiError | null> {
	if (key.requiresReauth) {
		store.openEntry('reauth', { reauthEmail: key.email });
		return null;
	}
	const token = store.capture();
	try {
		const snapshot = await invoke('get_vault_snapshot');
		if (store.isCurrent(token)) store.applyUnlockResult(key.email, snapshot);
		return null;
	} catch (err) {
		return store.isCurrent(token) ? commandError('get_vault_snapshot', err) : null;
	}
}
