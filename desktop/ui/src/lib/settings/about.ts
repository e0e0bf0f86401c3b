// The about section: the version, the update state and when updates were last looked for, and
// the diagnostic bundle.

import { writable, type Readable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, revealPath } from '$lib/ipc';
import type { UpdaterState } from '$lib/updater';

/** "never", "just now", or minutes, hours or days ago. */
export function lastCheckText(last: Date | null, now: Date, t = translate): string {
	if (last === null) return t('updater.never_checked');
	const minutes = Math.floor((now.getTime() - last.getTime()) / 60_000);
	let ago: string;
	if (minutes < 1) ago = t('updater.just_now');
	else if (minutes < 60) ago = t('updater.minutes_ago', { count: minutes });
	else if (minutes < 24 * 60) ago = t('updater.hours_ago', { count: Math.floor(minutes / 60) });
	else ago = t('updater.days_ago', { count: Math.floor(minutes / (24 * 60)) });
	return t('updater.last_checked_at', { time: ago });
}

/** The line of the update state; '' while nothing is known. */
export function updateStateText(s: UpdaterState, t = translate): string {
	switch (s.status) {
		case 'checking':
			return t('updater.checking');
		case 'up-to-date':
			return t('updater.up_to_date');
		case 'available':
			return t('updater.available_title', { version: s.latestVersion ?? '' });
		case 'downloading':
			return t('updater.downloading_progress', { percent: s.progress });
		case 'ready':
			return t('updater.ready_title');
		case 'error':
			return s.error ?? t('updater.error_title');
		default:
			return '';
	}
}

export type DiagnosticsState =
	| { status: 'idle' }
	| { status: 'exporting' }
	| { status: 'exported'; path: string }
	| { status: 'failed'; text: string };

export class Diagnostics {
	private readonly current = writable<DiagnosticsState>({ status: 'idle' });
	readonly state: Readable<DiagnosticsState> = { subscribe: this.current.subscribe };

	async export(): Promise<void> {
		this.current.set({ status: 'exporting' });
		try {
			const path = await invoke('export_diagnostic_bundle');
			this.current.set({ status: 'exported', path: String(path) });
		} catch (err) {
			this.current.set({ status: 'failed', text: failureText(err, 'settings.diagnostics_export_failed') });
		}
	}

	/** Shows the bundle in the file manager; false when none could. */
	async reveal(path: string): Promise<boolean> {
		try {
			await revealPath(path);
			return true;
		} catch {
			return false;
		}
	}
}
