// The data archives: the local backups newest first with what retention knows of each,
// creating one, protecting it from retention, and restoring it, which restarts the program.

import { get, writable } from 'svelte/store';
import type { BackupMeta } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, relaunch } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { ViewSession } from './session';

export const RESTART_AFTER_RESTORE_MS = 300;
export const RESTART_AFTER_REQUIRED_MS = 800;

export function isVerified(b: BackupMeta): boolean {
	return (b.safety?.verification_version ?? 0) > 0;
}

export function sortBackups(list: BackupMeta[]): BackupMeta[] {
	const time = (b: BackupMeta) => {
		const t = Date.parse(b.created_at);
		return Number.isNaN(t) ? -Infinity : t;
	};
	return [...list].sort((a, b) => time(b) - time(a));
}

// A backup refused by its check names the item by id only, so that no title reaches the
// log; the notice names it by title, from the open vault or the trash, and says what to do.
const UNREADABLE_ITEM = /^Backup validation failed: (?:.* First: )?item ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}) /;

export function unreadableItemId(message: string): string | null {
	const match = UNREADABLE_ITEM.exec(message);
	return match ? match[1] : null;
}

/** The title of the item a refused backup names, from the open vault or the trash. */
export async function unreadableItemTitle(message: string, store: AppStore = app): Promise<string | null> {
	const id = unreadableItemId(message);
	if (id === null) return null;
	const live = store.value.items.find((item) => item.id === id);
	if (live) return live.name;
	try {
		const trash = await invoke('list_trash');
		return (Array.isArray(trash) ? trash : []).find((row) => row.id === id)?.name ?? null;
	} catch {
		return null;
	}
}

/** A scheduled backup failed its check: the notice names the item, when it can, and what to do. */
export async function tellScheduledBackupFailure(payload: unknown, store: AppStore = app): Promise<void> {
	const message = (payload as { message?: unknown } | null)?.message;
	if (typeof message !== 'string' || store.value.appView !== 'unlocked') return;
	const title = await unreadableItemTitle(message, store);
	notify('error', title === null ? translate('archives.backup_failed') : translate('archives.backup_item_unreadable', { title }));
}

export type RestorePhase = 'idle' | 'restoring' | 'restarting' | 'restart_failed';

export interface BackupsState {
	list: BackupMeta[];
	loading: boolean;
	loadFailed: boolean;
	busy: boolean;
	restore: RestorePhase;
}

export class BackupsView {
	readonly state = writable<BackupsState>({ list: [], loading: true, loadFailed: false, busy: false, restore: 'idle' });
	private readonly session: ViewSession;

	constructor(
		store: AppStore = app,
		private readonly restart: () => Promise<unknown> = relaunch,
		private readonly later: (f: () => void, ms: number) => void = (f, ms) => void setTimeout(f, ms)
	) {
		this.session = new ViewSession(store);
	}

	get value(): BackupsState {
		return get(this.state);
	}

	private patch(changes: Partial<BackupsState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	close(): void {
		this.session.close();
	}

	async load(): Promise<void> {
		const current = this.session.guard();
		this.patch({ loading: true });
		try {
			const list = await invoke('list_backups');
			if (!current()) return;
			this.patch({ list: sortBackups(Array.isArray(list) ? list : []), loading: false, loadFailed: false });
		} catch {
			if (!current()) return;
			this.patch({ loading: false, loadFailed: true });
		}
	}

	async create(): Promise<void> {
		if (this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true });
		try {
			const made = await invoke('create_backup');
			if (!current()) return;
			this.patch({ busy: false });
			notify('success', translate('archives.backup_created', { name: made?.filename ?? '' }));
			await this.load();
		} catch (err) {
			if (!current()) return;
			const title = await unreadableItemTitle(commandError('create_backup', err).message, this.session.store);
			if (!current()) return;
			this.patch({ busy: false });
			notify('error', title === null ? failureText(err, 'archives.backup_failed') : translate('archives.backup_item_unreadable', { title }));
		}
	}

	async toggleProtection(entry: BackupMeta): Promise<void> {
		if (this.value.busy) return;
		const current = this.session.guard();
		const protect = !entry.safety?.protected;
		this.patch({ busy: true });
		try {
			const answered = await invoke('set_backup_protected', { filename: entry.filename, sha256: entry.sha256, protected: protect });
			if (!current()) return;
			const list = this.value.list.map((b) => (b.filename === entry.filename && b.sha256 === entry.sha256 && answered ? answered : b));
			this.patch({ busy: false, list });
			notify('success', translate(protect ? 'archives.protected' : 'archives.unprotected'));
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false });
			notify('error', failureText(err, 'archives.protection_failed'));
		}
	}

	/** Restores the backup (the caller has asked for confirmation); success restarts the program. */
	async restoreBackup(entry: BackupMeta): Promise<void> {
		if (this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, restore: 'restoring' });
		try {
			await invoke('restore_backup', { filename: entry.filename, sha256: entry.sha256 });
		} catch (err) {
			const e = commandError('restore_backup', err);
			if (e.code === 'restart_required') {
				// The restore is done; only the restart is left.
				this.scheduleRestart(RESTART_AFTER_REQUIRED_MS, 'archives.restart_required');
				return;
			}
			if (!current()) return;
			this.patch({ busy: false, restore: 'idle' });
			notify('error', failureText(err, 'archives.restore_failed'));
			return;
		}
		this.scheduleRestart(RESTART_AFTER_RESTORE_MS, 'archives.restore_done');
	}

	private scheduleRestart(ms: number, key: string): void {
		this.patch({ restore: 'restarting' });
		notify('success', translate(key));
		this.later(() => void this.restartNow(), ms);
	}

	/** The restart after a restore; also "Try Restart Again". */
	async restartNow(): Promise<void> {
		this.patch({ restore: 'restarting' });
		try {
			await this.restart();
		} catch {
			this.patch({ restore: 'restart_failed' });
			notify('error', translate('archives.restart_failed'));
		}
	}
}
