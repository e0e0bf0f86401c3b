// The commands of the lock screen.

import type { UnlockResult } from '$lib/commands';
import { commandError } from '$lib/errors';
import { invoke } from '$lib/ipc';

export function accountEmail(): Promise<string | null> {
	return invoke('get_account_email');
}

export function unlockWithPassword(password: string): Promise<UnlockResult> {
	return invoke('unlock', { password });
}

export const unlockError = (error: unknown) => commandError('unlock', error);
