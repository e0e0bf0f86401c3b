// The conflict dialog: when it opens by itself, showing the secret values of a conflict for a
// short while, and resolving it.

import type { Conflict, ConflictFieldDiff } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { reloadSyncState, syncNow } from './sync_window';

export const REVEAL_MS = 30_000;

/** Identifies the set of conflicts, so the same set does not open the dialog twice. */
export function conflictSetKey(conflicts: { item_id: string; detected_at: string }[]): string {
	return conflicts
		.map((c) => `${c.item_id}@${c.detected_at}`)
		.sort()
		.join('|');
}

/** Whether the dialog should open by itself now; `lastShown` is the key of the set last shown. */
export function shouldAutoOpen(unlocked: boolean, conflicts: { item_id: string; detected_at: string }[], pending: number, lastShown: string | null): boolean {
	return unlocked && conflicts.length > 0 && pending > 0 && conflictSetKey(conflicts) !== lastShown;
}

export function canKeepLocal(c: Conflict): boolean {
	return c.local_resolution_ready === true;
}

export function canKeepRemote(c: Conflict): boolean {
	return c.remote_metadata_complete === true && c.remote_content_verified === true;
}

export function remoteIsDeletion(c: Conflict): boolean {
	return c.remote?.deleted === true;
}

/** The secret values of both versions; null when they could not be read (a notice says why). */
export async function revealFields(c: Conflict, store: AppStore = app): Promise<ConflictFieldDiff[] | null> {
	const token = store.capture();
	try {
		const args: { itemId: string; expectedDetectedAt: string; expectedLocalUpdatedAt?: string } = {
			itemId: c.item_id,
			expectedDetectedAt: c.detected_at
		};
		if (c.local?.updated_at) args.expectedLocalUpdatedAt = c.local.updated_at;
		const answer = await invoke('reveal_conflict_fields', args);
		if (!store.isCurrent(token)) return null;
		return Array.isArray(answer) ? answer : null;
	} catch (err) {
		if (store.isCurrent(token)) {
			const e = commandError('reveal_conflict_fields', err);
			notify('error', e.code === 'sync_conflict' ? translate('conflicts.changed') : failureText(e, 'conflicts.preview_unavailable'));
			if (e.code === 'sync_conflict') await reloadSyncState(store);
		}
		return null;
	}
}

/**
 * Applies the user's choice. Gives whether it was applied; when no conflict remains the caller
 * closes the dialog, and a sync sends the result.
 */
export async function resolve(c: Conflict, keep: 'local' | 'remote', store: AppStore = app): Promise<boolean> {
	const token = store.capture();
	const args: { itemId: string; keep: 'local' | 'remote'; expectedDetectedAt: string; expectedLocalUpdatedAt?: string } = {
		itemId: c.item_id,
		keep,
		expectedDetectedAt: c.detected_at
	};
	if (c.local?.updated_at) args.expectedLocalUpdatedAt = c.local.updated_at;
	try {
		await invoke('resolve_conflict', args);
	} catch (err) {
		if (!store.isCurrent(token)) return false;
		const e = commandError('resolve_conflict', err);
		notify('error', e.code === 'sync_conflict' ? translate('conflicts.changed') : failureText(e, 'conflicts.bulk_failed'));
		await reloadSyncState(store);
		return false;
	}
	if (!store.isCurrent(token)) return false;
	notify('success', translate('conflicts.resolved'));
	await Promise.all([store.refresh(), reloadSyncState(store)]);
	return true;
}

/** After the last conflict is resolved, the choice is sent at once. */
export function syncAfterResolving(store: AppStore = app): Promise<boolean> {
	return syncNow(store, true);
}
