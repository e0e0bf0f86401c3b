// The notification centre: an entry for every sync conflict and for a ready update, plus up
// to twenty passing entries; newest first, with an unread count.

import { derived, get, writable, type Readable } from 'svelte/store';
import type { Conflict } from '$lib/commands';
import { sync } from '$lib/stores/sync';
import { updater } from '$lib/updater';

export type EntryKind = 'sync_conflict' | 'update_ready' | 'transient';

export interface NotificationEntry {
	id: string;
	kind: EntryKind;
	/** Milliseconds since the epoch; orders the list. */
	time: number;
	title: string;
	body: string | null;
	/** For conflicts, the item's name as the conflict names it. */
	itemName?: string | null;
}

export const TRANSIENT_LIMIT = 20;
export const REFRESH_MS = 300_000;

const transient = writable<NotificationEntry[]>([]);
const read = writable<Set<string>>(new Set());

let nextTransient = 1;

export function addTransient(title: string, body: string | null = null, now = Date.now()): void {
	const entry: NotificationEntry = { id: `transient:${nextTransient++}`, kind: 'transient', time: now, title, body };
	transient.update((list) => [entry, ...list].slice(0, TRANSIENT_LIMIT));
}

function conflictEntry(c: Conflict): NotificationEntry {
	const time = Date.parse(c.detected_at);
	const local = (c as { local?: { name?: string | null } | null }).local;
	const remote = (c as { remote?: { name?: string | null } | null }).remote;
	return {
		id: `conflict:${c.item_id}:${c.detected_at}`,
		kind: 'sync_conflict',
		time: Number.isNaN(time) ? 0 : time,
		title: 'notifications.sync_conflict_title',
		body: null,
		itemName: local?.name ?? remote?.name ?? null
	};
}

export function buildEntries(conflicts: unknown[], update: { ready: boolean; version: string | null; since: number }, extra: NotificationEntry[]): NotificationEntry[] {
	const entries: NotificationEntry[] = [];
	for (const c of conflicts) entries.push(conflictEntry(c as Conflict));
	if (update.ready) {
		entries.push({ id: `update:${update.version ?? ''}`, kind: 'update_ready', time: update.since, title: 'notifications.update_ready_title', body: 'notifications.update_ready_desc' });
	}
	entries.push(...extra);
	return entries.sort((a, b) => b.time - a.time);
}

let readySince = 0;

export const entries: Readable<NotificationEntry[]> = derived([sync, updater.state, transient], ([s, u, extra]) => {
	const ready = u.status === 'ready' && u.priority !== 'critical';
	if (ready && readySince === 0) readySince = Date.now();
	if (!ready) readySince = 0;
	return buildEntries(s.conflicts, { ready, version: u.latestVersion, since: readySince }, extra);
});

export const unreadCount: Readable<number> = derived([entries, read], ([list, r]) => list.filter((e) => !r.has(e.id)).length);

export const readIds: Readable<Set<string>> = { subscribe: read.subscribe };

export function markRead(id: string): void {
	read.update((r) => new Set(r).add(id));
}

export function markAllRead(): void {
	const ids = get(entries).map((e) => e.id);
	read.update((r) => {
		const next = new Set(r);
		for (const id of ids) next.add(id);
		return next;
	});
}

/** Dropped at lock, like everything else of the session. */
export function clearNotifications(): void {
	transient.set([]);
	read.set(new Set());
}
