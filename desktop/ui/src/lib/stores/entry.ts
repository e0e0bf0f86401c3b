// State of the screens before the vault: which step of the first-run flow is up and what a
// restore link prefilled.

import { writable } from 'svelte/store';

export type FirstRunStep = 'welcome' | 'register' | 'signin' | 'recover_code';

export const firstRunStep = writable<FirstRunStep>('welcome');

export const signInPrefill = writable<{ email: string; secretKey: string } | null>(null);

/** On reaching "locked" or "unlocked" no earlier prefill may linger. */
export function resetEntryScreens(): void {
	signInPrefill.set(null);
	firstRunStep.set('welcome');
}
