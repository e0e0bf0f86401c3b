// Creating, editing, deleting and nesting collections (folders). Each change reloads the
// snapshot, which brings the sidebar up to date.

import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { descendantIds } from './navigation';

export interface CollectionDraft {
	/** The edited collection; null for a new one. */
	id: string | null;
	name: string;
	parentId: string | null;
}

function failed(err: unknown): void {
	notify('error', failureText(err, 'collection.operation_failed'));
}

/** Saves the dialog; gives the collection's id, or null when nothing was saved. */
export async function saveCollection(draft: CollectionDraft, store: AppStore = app): Promise<string | null> {
	const name = draft.name.trim();
	if (!name) return null;
	const token = store.capture();
	try {
		let id: string;
		if (draft.id === null) {
			id = await invoke('create_folder', draft.parentId ? { name, parentId: draft.parentId } : { name });
		} else {
			id = draft.id;
			await invoke('update_folder', { id, newName: name, newParentId: draft.parentId });
		}
		if (!store.isCurrent(token)) return null;
		notify('success', translate(draft.id === null ? 'collection.created' : 'collection.updated'));
		await store.refresh();
		return id;
	} catch (err) {
		if (store.isCurrent(token)) failed(err);
		return null;
	}
}

export async function deleteCollection(id: string, store: AppStore = app): Promise<boolean> {
	const token = store.capture();
	try {
		await invoke('delete_folder', { id });
	} catch (err) {
		if (store.isCurrent(token)) failed(err);
		return false;
	}
	if (!store.isCurrent(token)) return false;
	notify('success', translate('collection.deleted'));
	await store.refresh();
	return true;
}

/**
 * A collection dragged onto another becomes its child. Dropping it on itself, or on one of its
 * own subcollections (which would make a loop), does nothing. Gives whether it moved.
 */
export async function dropFolderOnFolder(id: string, targetId: string, store: AppStore = app): Promise<boolean> {
	const folders = store.value.folders;
	const folder = folders.find((f) => f.id === id);
	if (!folder || id === targetId || descendantIds(folders, id).has(targetId)) return false;
	if ((folder.parent_id ?? null) === targetId) return false;
	const token = store.capture();
	try {
		await invoke('update_folder', { id, newName: folder.name, newParentId: targetId });
	} catch (err) {
		if (store.isCurrent(token)) failed(err);
		return false;
	}
	if (!store.isCurrent(token)) return false;
	await store.refresh();
	return true;
}
