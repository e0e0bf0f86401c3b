// Window-level state of the vault window that other windows and menus can act on.

import { writable } from 'svelte/store';

export type VaultView = 'items' | 'trash' | 'backup';

export interface VaultUi {
	view: VaultView;
	/** A dialog or the editor is open; menus then leave the window alone. */
	dialogOpen: boolean;
	importExportOpen: boolean;
	lockShortcutEnabled: boolean;
	/** Bumped when site icons are switched on or off, so icon views reload. */
	iconsVersion: number;
	settingsSection: string;
}

export const vaultUi = writable<VaultUi>({
	view: 'items',
	dialogOpen: false,
	importExportOpen: false,
	lockShortcutEnabled: true,
	iconsVersion: 0,
	settingsSection: 'general'
});
