// What the interface knows of cloud sync: the indicator's state and whether the cloud
// session needs the user to sign in again.

import { get, writable } from 'svelte/store';
import { invoke, invokeBackground } from '$lib/ipc';

export type SyncStatus = 'not_configured' | 'idle' | 'syncing' | 'error' | 'offline';
export type ReauthReason = 'logged_out' | 'expired' | 'key_change' | 'refused' | 'restored' | 'interrupted';

export interface SyncState {
	state: SyncStatus;
	wsConnected: boolean;
	errorMessage: string | null;
	reauth: { reason: ReauthReason; detail: string | null } | null;
	/** Bumped when the device list must be read again. */
	devicesVersion: number;
	conflicts: unknown[];
	/** A sign-in of this device waits for a second-factor code (asked for in the banner). */
	codeNeeded?: boolean;
}

const STATES = new Set<SyncStatus>(['not_configured', 'idle', 'syncing', 'error', 'offline']);

export function isSyncStatus(value: unknown): value is SyncStatus {
	return typeof value === 'string' && STATES.has(value as SyncStatus);
}

export const sync = writable<SyncState>({
	state: 'not_configured',
	wsConnected: false,
	errorMessage: null,
	reauth: null,
	devicesVersion: 0,
	conflicts: []
});

/** Applies a "sync-status-changed" payload; ignored while a re-authentication is pending. */
export function applySyncStatus(payload: unknown): void {
	if (typeof payload !== 'object' || payload === null) return;
	if (get(sync).reauth !== null) return;
	const p = payload as Record<string, unknown>;
	if (p.state !== undefined && !isSyncStatus(p.state)) return;
	sync.update((s) => ({
		...s,
		state: isSyncStatus(p.state) ? p.state : s.state,
		wsConnected: typeof p.ws_connected === 'boolean' ? p.ws_connected : s.wsConnected,
		errorMessage: typeof p.error_message === 'string' ? p.error_message : p.error_message === null ? null : s.errorMessage
	}));
}

export function needReauth(reason: ReauthReason, detail: string | null = null): void {
	sync.update((s) => ({ ...s, reauth: { reason, detail } }));
}

/** The backend's "force-reauth" reason as the banner tells it. */
export function reauthReasonOf(payload: unknown): ReauthReason {
	const reason = (payload as { reason?: unknown } | null)?.reason;
	if (reason === 'sign_in_refused') return 'refused';
	if (reason === 'backup_restored') return 'restored';
	if (reason === 'password_change_interrupted') return 'interrupted';
	return 'key_change';
}

export function needCode(needed: boolean): void {
	sync.update((s) => ({ ...s, codeNeeded: needed }));
}

/** The user signed in again. */
export function clearReauth(): void {
	sync.update((s) => ({ ...s, reauth: null }));
}

export function devicesChanged(): void {
	sync.update((s) => ({ ...s, devicesVersion: s.devicesVersion + 1 }));
}

function isConflictList(value: unknown): value is unknown[] {
	return (
		Array.isArray(value) &&
		value.every((c) => typeof c === 'object' && c !== null && typeof c.item_id === 'string' && typeof c.detected_at === 'string')
	);
}

/**
 * Reads the sync status and the conflicts again; failures keep what is shown. `background`: for
 * an event, not for something the person did (see `invokeBackground`).
 */
export async function reloadSync(background = false): Promise<void> {
	const call = background ? invokeBackground : invoke;
	const [status, conflicts] = await Promise.allSettled([call('get_sync_status'), call('get_conflicts')]);
	if (status.status === 'fulfilled') applySyncStatus(status.value);
	// A list with an entry lacking its item id or detection time is refused as a whole.
	if (conflicts.status === 'fulfilled' && isConflictList(conflicts.value)) {
		const list = conflicts.value;
		sync.update((s) => ({ ...s, conflicts: list }));
	}
}
