// Read-only access to the local vault while a critical update cannot be installed: items can be
// looked up and an encrypted export taken, nothing else.

import type { VaultItem } from '$lib/commands';
import { invoke, saveDialog } from '$lib/ipc';

export const MIN_EXPORT_PASSWORD = 12;

export function readItem(id: string): Promise<VaultItem> {
	return invoke('get_item', { id });
}

/** Asks where to write the export, then writes it; false when the user cancelled the dialog. */
export async function exportEncryptedCopy(exportPassword: string, stillCurrent: () => boolean): Promise<boolean> {
	const path = await saveDialog({
		defaultPath: 'Corvane-Emergency-Export.enc',
		filters: [{ name: 'Corvane', extensions: ['enc'] }]
	});
	if (path === null || !stillCurrent()) return false;
	await invoke('export_encrypted_file', { path, exportPassword });
	return true;
}
