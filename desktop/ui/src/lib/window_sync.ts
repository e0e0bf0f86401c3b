// The broadcast between the vault window and the settings window. Every window sees its own
// messages too (the shell delivers an emitted event everywhere), so each carries the sender's
// id and a window ignores what it sent itself.

import { emit, listen, type Unlisten } from '$lib/ipc';

export const WINDOW_SYNC_EVENT = 'corvane-window-sync';

export type SyncMessage =
	| { kind: 'preference'; key: 'theme' | 'locale' | 'lock_shortcut' | 'website_icons'; value: string }
	| { kind: 'show'; target: 'import_export' | 'backup' | 'trash' }
	| { kind: 'check_updates' }
	| { kind: 'reload' }
	/** The sender asked for the lock the program is about to announce. */
	| { kind: 'lock' };

export interface SyncEnvelope {
	source: string;
	message: SyncMessage;
}

/** Made once per window. */
export const windowId: string = crypto.randomUUID();

export function broadcast(message: SyncMessage): Promise<void> {
	return emit(WINDOW_SYNC_EVENT, { source: windowId, message } satisfies SyncEnvelope).catch(() => {});
}

function isEnvelope(value: unknown): value is SyncEnvelope {
	if (typeof value !== 'object' || value === null) return false;
	const v = value as Record<string, unknown>;
	return typeof v.source === 'string' && typeof v.message === 'object' && v.message !== null;
}

/** Calls `handler` for every message another window sent. */
export function onWindowSync(handler: (message: SyncMessage) => void, ownId: string = windowId): Promise<Unlisten> {
	return listen<unknown>(WINDOW_SYNC_EVENT, (payload) => {
		if (!isEnvelope(payload) || payload.source === ownId) return;
		handler(payload.message);
	});
}
