// The unsaved-changes guard: the editor marks the window dirty, and quitting, restarting
// or switching to read-only access asks first.

import { get, writable } from 'svelte/store';
import { invoke } from '$lib/ipc';

export type GuardKind = 'quit' | 'restart' | 'emergency';

export const dirty = writable(false);

/** The open confirmation, shown by the guard dialog; null when none is pending. */
export const pendingConfirmation = writable<{ kind: GuardKind; answer: (leave: boolean) => void } | null>(null);

export function setDirty(flag: boolean): void {
	dirty.set(flag);
	invoke('set_unsaved_editor', { dirty: flag }).catch(() => {});
}

/** Answers true when it is fine to go ahead. */
export function confirmLeave(kind: GuardKind): Promise<boolean> {
	if (!get(dirty)) return Promise.resolve(true);
	if (get(pendingConfirmation) !== null) return Promise.resolve(false);
	return new Promise((resolve) => {
		pendingConfirmation.set({
			kind,
			answer: (leave) => {
				pendingConfirmation.set(null);
				resolve(leave);
			}
		});
	});
}

/** The vault left the unlocked state: a pending question is answered no. */
export function cancelPendingConfirmation(): void {
	get(pendingConfirmation)?.answer(false);
}

export const DISCARD_KEYS: Record<GuardKind, string> = {
	quit: 'lifecycle.discard_quit',
	restart: 'lifecycle.discard_restart',
	emergency: 'lifecycle.discard_emergency'
};
