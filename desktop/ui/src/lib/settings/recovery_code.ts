// "Generate Recovery Code": a new account recovery code, shown once, with a copy that clears
// itself after 60 s.

import { writable, type Readable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { invoke } from '$lib/ipc';

export const RECOVERY_CODE_CLEAR_SECS = 60;
export const COPIED_MS = 2000;

export type RecoveryCodeState =
	| { status: 'idle' }
	| { status: 'generating' }
	| { status: 'shown'; code: string; copied: boolean }
	| { status: 'failed'; text: string };

export class RecoveryCodeSection {
	private readonly current = writable<RecoveryCodeState>({ status: 'idle' });
	readonly state: Readable<RecoveryCodeState> = { subscribe: this.current.subscribe };
	private copiedTimer: ReturnType<typeof setTimeout> | null = null;
	private closed = false;

	async generate(): Promise<void> {
		this.current.set({ status: 'generating' });
		try {
			const answer = await invoke('setup_recovery_code');
			if (!this.closed) this.current.set({ status: 'shown', code: answer.recovery_code, copied: false });
		} catch (err) {
			if (!this.closed) this.current.set({ status: 'failed', text: failureText(err, 'settings.recovery_code_failed') });
		}
	}

	/** False when the copy failed. */
	async copy(code: string): Promise<boolean> {
		try {
			await invoke('clipboard_copy', { text: code, clearAfterSecs: RECOVERY_CODE_CLEAR_SECS });
		} catch {
			return false;
		}
		if (this.closed) return true;
		this.current.update((s) => (s.status === 'shown' ? { ...s, copied: true } : s));
		if (this.copiedTimer !== null) clearTimeout(this.copiedTimer);
		this.copiedTimer = setTimeout(() => {
			this.current.update((s) => (s.status === 'shown' ? { ...s, copied: false } : s));
		}, COPIED_MS);
		return true;
	}

	dispose(): void {
		this.closed = true;
		if (this.copiedTimer !== null) clearTimeout(this.copiedTimer);
	}
}
