// Recently Deleted: the deleted items, restoring them, deleting them for good, one at a time
// or as a selection, and emptying the whole list. One operation runs at a time.

import { writable, get } from 'svelte/store';
import type { TrashRow } from '$lib/commands';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { ViewSession } from './session';

const DAY_MS = 86_400_000;
const KEEP_DAYS = 30;

/** Whole days left before the row is deleted for good: 0 means today. */
export function daysLeft(deletedAt: string, now: number): number {
	const time = Date.parse(deletedAt);
	if (Number.isNaN(time)) return KEEP_DAYS;
	const since = (now - time) / DAY_MS;
	return Math.max(0, Math.ceil(KEEP_DAYS - since));
}

export function purgeText(deletedAt: string, now: number): string {
	const days = daysLeft(deletedAt, now);
	return days === 0 ? translate('trash.purges_today') : translate('trash.purges_in', { days, count: days });
}

export interface TrashState {
	rows: TrashRow[];
	loading: boolean;
	loadFailed: boolean;
	/** The operation running, if any. */
	busy: 'restore' | 'purge' | 'empty' | null;
	selected: string[];
	selecting: boolean;
}

export class TrashView {
	readonly state = writable<TrashState>({ rows: [], loading: true, loadFailed: false, busy: null, selected: [], selecting: false });
	readonly session: ViewSession;

	constructor(readonly store: AppStore = app) {
		this.session = new ViewSession(store);
	}

	private patch(changes: Partial<TrashState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	get value(): TrashState {
		return get(this.state);
	}

	close(): void {
		this.session.close();
	}

	async load(): Promise<void> {
		const current = this.session.guard();
		this.patch({ loading: true });
		try {
			const rows = await invoke('list_trash');
			if (!current()) return;
			const list = Array.isArray(rows) ? rows : [];
			const ids = new Set(list.map((r) => r.id));
			this.patch({ rows: list, loading: false, loadFailed: false, selected: this.value.selected.filter((id) => ids.has(id)) });
		} catch {
			if (!current()) return;
			this.patch({ loading: false, loadFailed: true });
		}
	}

	toggle(id: string): void {
		const selected = this.value.selected;
		this.patch({ selected: selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id] });
	}

	setSelecting(on: boolean): void {
		this.patch({ selecting: on, selected: on ? this.value.selected : [] });
	}

	selectAll(): void {
		this.patch({ selected: this.value.rows.map((r) => r.id) });
	}

	/** Restores or purges the given rows, one call each in turn; failed rows stay selected. */
	private async run(kind: 'restore' | 'purge', ids: string[]): Promise<void> {
		if (this.value.busy !== null || ids.length === 0) return;
		const current = this.session.guard();
		this.patch({ busy: kind });
		const failed: string[] = [];
		let failure: unknown = null;
		for (const id of ids) {
			if (!current()) return;
			try {
				if (kind === 'restore') await invoke('restore_item_from_trash', { id });
				else await invoke('purge_trash_item', { id });
			} catch (err) {
				failed.push(id);
				failure = err;
			}
		}
		if (!current()) return;
		const succeeded = ids.length - failed.length;
		this.patch({ busy: null, selected: failed, selecting: this.value.selecting && failed.length > 0 });
		if (failed.length === 0) {
			if (ids.length === 1) notify('success', translate(kind === 'restore' ? 'trash.restored' : 'trash.deleted'));
			else notify('success', translate(kind === 'restore' ? 'trash.bulk_restored' : 'trash.bulk_deleted', { count: succeeded }));
		} else if (succeeded === 0) {
			notify('error', failureText(failure, kind === 'restore' ? 'trash.restore_failed' : 'trash.delete_failed'));
		} else {
			notify('warning', translate('trash.bulk_partial', { success: succeeded, failed: failed.length }));
		}
		// A restored item is back in the vault's list.
		if (kind === 'restore' && succeeded > 0) await this.store.refresh();
		await this.load();
	}

	restore(ids: string[]): Promise<void> {
		return this.run('restore', ids);
	}

	/** Deletes for good; the caller has asked for confirmation. */
	purge(ids: string[]): Promise<void> {
		return this.run('purge', ids);
	}

	/** Empties the whole list; the caller has asked for confirmation. */
	async emptyAll(): Promise<void> {
		if (this.value.busy !== null) return;
		const current = this.session.guard();
		this.patch({ busy: 'empty' });
		try {
			await invoke('empty_trash');
			if (!current()) return;
			this.patch({ busy: null, selected: [], selecting: false });
			notify('success', translate('trash.emptied'));
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: null });
			notify('error', failureText(err, 'trash.empty_failed'));
		}
		await this.load();
	}
}
