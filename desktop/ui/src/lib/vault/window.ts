// State of the vault window beyond the central store: sorting, the sidebar, the selection,
// and which dialog is open. Category changes go through here so the selection follows.

import { get, writable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { vaultUi } from '$lib/stores/vault_ui';
import { wizardSeen } from '$lib/storage';
import {
	readExpandedFolders,
	readItemSort,
	readSidebarSections,
	writeExpandedFolders,
	writeItemSort,
	writeSidebarSections,
	type ItemSort,
	type SidebarSections
} from '$lib/storage';
import { isTool, type CategoryName } from './navigation';
import { emptySelection, shownItem, type SelectionState } from './selection';
import { clearSearchCache } from './filter';
import { clearNotifications } from './notifications';
import { dismissBanner } from './email_verify';
import type { KeptEditor } from '$lib/item/kept_draft';

/** `kept`: the editor as a lock nobody asked for left it, opened again as it was. */
export type EditorRequest = ({ mode: 'new'; kind: string; folderId: string | null } | { mode: 'edit'; id: string }) & { kept?: KeptEditor };

export interface VaultWindow {
	sort: ItemSort;
	sidebarHidden: boolean;
	sections: SidebarSections;
	expanded: string[];
	selection: SelectionState;
	picker: boolean;
	editor: EditorRequest | null;
	/** The collections dialog: the collection edited, or a new one under `parentId`. */
	collection: { id: string | null; parentId: string | null } | null;
	quickSearch: boolean;
	conflicts: boolean;
	notifications: boolean;
	/** The first-use wizard. */
	wizard: boolean;
}

function initial(): VaultWindow {
	return {
		sort: readItemSort(),
		sidebarHidden: false,
		sections: readSidebarSections(),
		expanded: readExpandedFolders(),
		selection: emptySelection,
		picker: false,
		editor: null,
		collection: null,
		quickSearch: false,
		conflicts: false,
		notifications: false,
		wizard: false
	};
}

export const vaultWindow = writable<VaultWindow>(initial());

/** A dialog, the editor or the picker is open: shortcuts and menus leave the window alone. */
export function overlayOpen(w: VaultWindow): boolean {
	return w.picker || w.editor !== null || w.collection !== null || w.quickSearch || w.conflicts || w.wizard;
}

// Menus of the shell look at this flag.
vaultWindow.subscribe((w) => {
	const open = overlayOpen(w);
	if (get(vaultUi).dialogOpen !== open) vaultUi.update((v) => ({ ...v, dialogOpen: open }));
});

export function patchWindow(changes: Partial<VaultWindow>): void {
	vaultWindow.update((w) => ({ ...w, ...changes }));
}

export function setSort(sort: ItemSort): void {
	writeItemSort(sort);
	patchWindow({ sort });
}

export function setSections(sections: SidebarSections): void {
	writeSidebarSections(sections);
	patchWindow({ sections });
}

export function setExpanded(id: string, open: boolean): void {
	const w = get(vaultWindow);
	const expanded = open ? [...new Set([...w.expanded, id])] : w.expanded.filter((x) => x !== id);
	writeExpandedFolders(expanded);
	patchWindow({ expanded });
}

export function setSelection(selection: SelectionState, store: AppStore = app): void {
	patchWindow({ selection });
	const shown = shownItem(selection);
	if (shown !== store.value.selectedItemId) store.selectItem(shown);
}

/** Changes the category; the selection is cleared except when a tool opens. */
export function setCategory(category: CategoryName, target: string | null = null, store: AppStore = app): void {
	store.state.update((s) => ({
		...s,
		activeCategory: category,
		activeFolderId: category === 'folder' ? target : null,
		activeTagName: category === 'tag' ? target : null,
		selectedItemId: isTool(category) ? s.selectedItemId : null
	}));
	if (!isTool(category)) patchWindow({ selection: emptySelection });
}

/** Selects one item, in the list and in the detail. */
export function selectOnly(id: string, store: AppStore = app): void {
	patchWindow({ selection: { ids: [id], anchor: id, focus: id, mode: false } });
	store.selectItem(id);
}

/** Shows one item in the list: the category becomes "all" unless it is visible, filter cleared. */
export function revealItem(id: string, visible: boolean, store: AppStore = app): void {
	if (!visible) setCategory('all', null, store);
	store.state.update((s) => ({ ...s, searchQuery: '' }));
	selectOnly(id, store);
}

export async function openSettings(section = 'general'): Promise<void> {
	try {
		await invoke('open_settings_window', { section, title: translate('sidebar.settings') });
	} catch (err) {
		notify('error', failureText(err, 'settings.load_failed'));
	}
}

/**
 * Entering the unlocked vault: the lock shortcut's setting and the auto-lock time-out apply.
 * Gives whether the first-use wizard is still to be shown.
 */
export async function onUnlocked(store: AppStore = app): Promise<{ wizardPending: boolean }> {
	const token = store.capture();
	const read = (key: string) => invoke('get_setting', { key }).catch(() => undefined);
	const [wizard, lockShortcut, autoLock] = await Promise.all([read('first_use_wizard_done'), read('lock_shortcut'), read('auto_lock_seconds')]);
	if (!store.isCurrent(token)) return { wizardPending: false };
	vaultUi.update((v) => ({ ...v, lockShortcutEnabled: lockShortcut !== 'false' }));
	if (typeof autoLock === 'string' && /^\d+$/.test(autoLock.trim())) {
		invoke('set_auto_lock_timeout', { seconds: Number(autoLock.trim()) }).catch(() => {});
	}
	// Once per account and device: either record of it having been shown is enough.
	const seen = wizard === 'true' || wizardSeen(get(store.state).email);
	return { wizardPending: wizard !== undefined && !seen };
}

/** Everything the window holds of the session goes with the lock. */
export function resetWindow(): void {
	clearSearchCache();
	clearNotifications();
	dismissBanner();
	vaultWindow.update((w) => ({
		...w,
		selection: emptySelection,
		picker: false,
		editor: null,
		collection: null,
		quickSearch: false,
		conflicts: false,
		notifications: false,
		wizard: false
	}));
}
