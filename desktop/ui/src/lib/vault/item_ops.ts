// What the vault window does to items: the quick look behind the context menu, favourites,
// moves, bulk actions and delete with undo. Every change of an existing item reads it fresh
// and writes it back with its `updated_at` as the precondition, so a change synced meanwhile
// is refused instead of overwritten. Answers that arrive after a lock or unlock are dropped.

import type { Folder, ItemField, VaultItem } from '$lib/commands';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, invokeBackground, openUrl } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { vaultUi } from '$lib/stores/vault_ui';
import { copyText, currentTotp, isHiddenValue } from './clipboard';
import { displayFieldLabel, kindFromDisplay } from './kinds';
import { sentences } from './texts';
import { selectOnly } from './window';

export function allFields(item: VaultItem): ItemField[] {
	return (item.sections ?? []).flatMap((s) => s.fields ?? []);
}

const hasValue = (f: ItemField) => typeof f.value === 'string' && f.value.length > 0;

export interface QuickLook {
	password: ItemField | null;
	username: ItemField | null;
	totp: ItemField | null;
	/** The most useful other field to copy; none for logins. */
	extra: ItemField | null;
	/** The first visible web address. */
	website: ItemField | null;
}

export function lookAt(item: VaultItem): QuickLook {
	const fields = allFields(item).filter(hasValue);
	const username =
		fields.find((f) => f.field_type === 'email' || f.label.trim().toLowerCase() === 'username') ??
		fields.find((f) => f.field_type === 'email' || f.field_type === 'text') ??
		null;
	const candidates = fields.filter((f) => f.label.trim() !== '' && !['password', 'totp', 'url', 'note', 'file'].includes(f.field_type));
	const extra = item.item_type === 'login' ? null : (candidates.find((f) => f.hidden) ?? candidates[0] ?? null);
	return {
		password: fields.find((f) => f.field_type === 'password') ?? null,
		username,
		totp: fields.find((f) => f.field_type === 'totp') ?? null,
		extra,
		website: fields.find((f) => f.field_type === 'url' && !f.hidden) ?? null
	};
}

/** The full item; `background` for a reread the person did not ask for (see `invokeBackground`). */
export function readItem(id: string, background = false): Promise<VaultItem> {
	return (background ? invokeBackground : invoke)('get_item', { id });
}

/** An address as the browser needs it: a bare host gets https. */
export function linkTarget(value: string): string {
	const v = value.trim();
	return /^[a-z][a-z0-9+.-]*:/i.test(v) ? v : `https://${v}`;
}

export async function openLink(value: string): Promise<void> {
	try {
		await openUrl(linkTarget(value));
	} catch {
		notify('error', translate('item_detail.open_failed'));
	}
}

export type CopyWhat = 'password' | 'username' | 'totp' | 'extra';

/** The context menu's copy entries. */
export async function copyFromLook(look: QuickLook, what: CopyWhat, t = translate): Promise<void> {
	const field = look[what];
	if (!field) {
		const missing = { password: 'item_list.no_password', username: 'item_list.no_username', totp: 'item_list.no_otp', extra: 'item_list.copy_failed' };
		notify('warning', t(missing[what]));
		return;
	}
	if (what === 'totp') {
		let code: string;
		try {
			code = await currentTotp(field.value);
		} catch {
			notify('error', t('item_list.copy_failed'));
			return;
		}
		await copyText(code, true, t('item_list.otp_copied'));
		return;
	}
	const message =
		what === 'password'
			? t('item_list.password_copied')
			: what === 'username'
				? t('item_list.username_copied')
				: t('item_list.field_copied', { label: displayFieldLabel(field.label, t) });
	await copyText(field.value, isHiddenValue(field), message);
}

/** The copy shortcut: the selected item's first password, with the settings' delay. */
export async function copySelectedPassword(id: string, store: AppStore = app): Promise<void> {
	const token = store.capture();
	let item: VaultItem;
	try {
		item = await readItem(id);
	} catch {
		if (store.isCurrent(token)) notify('error', translate('item_list.copy_failed'));
		return;
	}
	if (!store.isCurrent(token)) return;
	const field = lookAt(item).password;
	if (!field) {
		notify('warning', translate('item_list.no_password'));
		return;
	}
	await copyText(field.value, true, translate('item_list.password_copied'));
}

/** Reads an item, changes it and writes it back guarded by the time it was read. */
async function rewrite(id: string, change: (item: VaultItem) => boolean): Promise<'saved' | 'unchanged'> {
	const item = await readItem(id);
	if (!change(item)) return 'unchanged';
	await invoke('save_item', { item, expectedUpdatedAt: item.updated_at });
	return 'saved';
}

export async function setFavorite(id: string, favorite: boolean, store: AppStore = app): Promise<boolean> {
	const token = store.capture();
	try {
		await rewrite(id, (item) => {
			item.favorite = favorite;
			return true;
		});
	} catch {
		if (store.isCurrent(token)) notify('error', translate('item_list.favorite_failed'));
		return false;
	}
	if (!store.isCurrent(token)) return false;
	notify('success', translate(favorite ? 'item_detail.favorite_added' : 'item_detail.favorite_removed'));
	await store.refresh();
	return true;
}

export function folderName(folders: Folder[], id: string | null): string {
	return (id && folders.find((f) => f.id === id)?.name) || translate('collection.uncategorized');
}

/** Moves one item from the context menu; moving into its own collection does nothing. */
export async function moveItem(id: string, folderId: string | null, store: AppStore = app): Promise<void> {
	const current = store.value.items.find((i) => i.id === id);
	if (current && (current.folder_id ?? null) === folderId) return;
	const token = store.capture();
	try {
		const result = await rewrite(id, (item) => {
			if ((item.folder_id ?? null) === folderId) return false;
			item.folder_id = folderId;
			return true;
		});
		if (!store.isCurrent(token) || result === 'unchanged') return;
	} catch {
		if (store.isCurrent(token)) notify('error', translate('item_list.move_failed'));
		return;
	}
	notify('success', translate('item_list.moved_to', { name: folderName(store.value.folders, folderId) }));
	await store.refresh();
}

/** An item dragged onto a collection. */
export async function dropItemOnFolder(id: string, folderId: string, store: AppStore = app): Promise<void> {
	const token = store.capture();
	try {
		const result = await rewrite(id, (item) => {
			if ((item.folder_id ?? null) === folderId) return false;
			item.folder_id = folderId;
			return true;
		});
		if (!store.isCurrent(token) || result === 'unchanged') return;
	} catch (err) {
		if (store.isCurrent(token)) notify('error', failureText(err, 'collection.operation_failed'));
		return;
	}
	notify('success', translate('collection.moved'));
	await store.refresh();
}

export interface BulkOutcome {
	succeeded: string[];
	failed: string[];
}

/** Favourite or move every selected item in turn; the failed ones are for the selection to keep. */
export async function bulkUpdate(ids: string[], action: { favorite: true } | { folderId: string | null }, store: AppStore = app): Promise<BulkOutcome | null> {
	const token = store.capture();
	const outcome: BulkOutcome = { succeeded: [], failed: [] };
	for (const id of ids) {
		if (!store.isCurrent(token)) return null;
		try {
			await rewrite(id, (item) => {
				if ('favorite' in action) item.favorite = true;
				else item.folder_id = action.folderId;
				return true;
			});
			outcome.succeeded.push(id);
		} catch {
			outcome.failed.push(id);
		}
	}
	if (!store.isCurrent(token)) return null;
	const count = outcome.succeeded.length;
	if (outcome.failed.length === 0) {
		notify('success', translate('favorite' in action ? 'item_list.bulk_favorited' : 'item_list.bulk_moved', { count }));
	} else if (count === 0) {
		notify('error', translate('item_list.bulk_failed'));
	} else {
		notify(
			'warning',
			sentences(translate('item_list.bulk_partial', { succeeded: count, failed: outcome.failed.length }), translate('item_list.bulk_retry'))
		);
	}
	if (count > 0) await store.refresh();
	return outcome;
}

export const UNDO_MS = 6000;

let deleteRunning = false;

export function deleteInProgress(): boolean {
	return deleteRunning;
}

/**
 * Deletes the items in order. When one fails, those already deleted are restored in reverse
 * order, so a bulk delete happens whole or not at all. A success offers undo for six seconds.
 * Gives the deleted ids, or null when nothing was deleted.
 */
export async function deleteItems(ids: string[], store: AppStore = app): Promise<string[] | null> {
	if (deleteRunning) return null;
	const unique = [...new Set(ids)];
	if (unique.length === 0) return null;
	deleteRunning = true;
	try {
		const token = store.capture();
		const names = new Map(store.value.items.map((i) => [i.id, i.name]));
		const done: string[] = [];
		let failure: unknown = null;
		for (const id of unique) {
			if (!store.isCurrent(token)) return null;
			try {
				await invoke('delete_item', { id });
				done.push(id);
			} catch (err) {
				failure = err;
				break;
			}
		}
		if (failure !== null) {
			const stranded: string[] = [];
			for (const id of [...done].reverse()) {
				try {
					await invoke('restore_item_from_trash', { id });
				} catch {
					stranded.push(id);
				}
			}
			if (!store.isCurrent(token)) return null;
			if (stranded.length > 0) {
				notify('error', translate('item_list.delete_partial', { count: stranded.length }), {
					durationMs: 10_000,
					action: { label: translate('item_list.open_trash'), run: () => vaultUi.update((v) => ({ ...v, view: 'trash' })) }
				});
			} else {
				const key = unique.length === 1 ? 'item_detail.delete_failed' : 'item_list.bulk_failed';
				notify('error', unique.length === 1 ? failureText(failure, key) : translate(key));
			}
			if (done.length > 0) await store.refresh();
			return null;
		}
		if (!store.isCurrent(token)) return null;
		const selected = store.value.selectedItemId;
		if (selected !== null && done.includes(selected)) store.selectItem(null);
		await store.refresh();
		offerUndo(done, names, store);
		return done;
	} finally {
		deleteRunning = false;
	}
}

function offerUndo(ids: string[], names: Map<string, string>, store: AppStore): void {
	const session = store.generation;
	const deadline = Date.now() + UNDO_MS;
	const text =
		ids.length === 1
			? translate('item_detail.deleted', { name: names.get(ids[0]) ?? '' })
			: translate('item_list.bulk_deleted', { count: ids.length });
	notify('success', text, {
		durationMs: UNDO_MS,
		action: { label: translate('item_detail.undo'), run: () => void undoDelete(ids, session, deadline, store) }
	});
}

export async function undoDelete(ids: string[], session: number, deadline: number, store: AppStore = app): Promise<void> {
	if (store.generation !== session || store.value.appView !== 'unlocked' || Date.now() > deadline) {
		notify('info', translate('item_list.action_expired'));
		return;
	}
	const token = store.capture();
	let restored = 0;
	for (const id of ids) {
		try {
			await invoke('restore_item_from_trash', { id });
			restored += 1;
		} catch {
			// Reported below; the rest are still restored.
		}
	}
	if (!store.isCurrent(token)) return;
	await store.refresh();
	if (restored < ids.length) {
		notify('error', translate('item_detail.restore_failed'));
	} else if (ids.length === 1) {
		selectOnly(ids[0], store);
		notify('success', translate('item_detail.restored'));
	} else {
		notify('success', translate('item_list.bulk_restored', { count: restored }));
	}
}

/** Whether a summary is a login with a website, the only rows that show a site icon. */
export function wantsSiteIcon(item: { item_type: string; website?: string | null }): boolean {
	return kindFromDisplay(item.item_type) === 'login' && !!item.website;
}
