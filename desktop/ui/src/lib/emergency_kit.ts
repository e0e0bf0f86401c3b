// Saving the Emergency Kit, the printable page with the account's e-mail, Secret Key and a QR
// code of the restore link: the user picks where in the save dialog, then the backend writes
// it. Offered beside a new Secret Key on the account-entry screens, and in the settings.

import { get, writable, type Readable } from 'svelte/store';
import type { ErrorOf } from '$lib/commands';
import { commandError, type UiError } from '$lib/errors';
import { invoke, saveDialog } from '$lib/ipc';

export const KIT_FILTERS = [{ name: 'PDF', extensions: ['pdf'] }];

/** "Corvane-Emergency-Kit-2024-05-01.pdf", with the local date of `now`. */
export function emergencyKitFileName(now: Date = new Date()): string {
	const pad = (n: number) => String(n).padStart(2, '0');
	return `Corvane-Emergency-Kit-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.pdf`;
}

export type KitSaveState =
	| { status: 'idle' }
	| { status: 'saving' }
	| { status: 'saved'; path: string; bytesWritten: number }
	| { status: 'failed'; error: UiError<ErrorOf<'export_emergency_kit_pdf'>> };

export class EmergencyKitSave {
	private readonly current = writable<KitSaveState>({ status: 'idle' });
	readonly state: Readable<KitSaveState> = { subscribe: this.current.subscribe };
	private closed = false;

	/** Asks where to save, then saves; a cancelled dialog leaves the previous outcome shown. */
	async save(now: Date = new Date()): Promise<void> {
		const before = get(this.current);
		if (this.closed || before.status === 'saving') return;
		this.current.set({ status: 'saving' });
		let path: string | null;
		try {
			path = await saveDialog({ defaultPath: emergencyKitFileName(now), filters: KIT_FILTERS });
		} catch (err) {
			this.finish({ status: 'failed', error: commandError('export_emergency_kit_pdf', err) });
			return;
		}
		if (path === null) {
			this.finish(before);
			return;
		}
		try {
			const written = await invoke('export_emergency_kit_pdf', { path });
			this.finish({ status: 'saved', path: written.path, bytesWritten: written.bytes_written });
		} catch (err) {
			this.finish({ status: 'failed', error: commandError('export_emergency_kit_pdf', err) });
		}
	}

	/** The screen is gone: answers that arrive later change nothing. */
	dispose(): void {
		this.closed = true;
	}

	private finish(next: KitSaveState): void {
		if (!this.closed) this.current.set(next);
	}
}
