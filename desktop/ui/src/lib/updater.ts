// The interface side of updates: checking, downloading, restarting, and the critical-update
// block that hides the vault until the update is installed or read-only access is chosen.
// One instance per window.

import { derived, get, writable } from 'svelte/store';
import {
	checkForUpdate,
	downloadAndInstallUpdate,
	getVersion,
	invoke,
	invokeBackground,
	relaunch,
	type DownloadEvent
} from '$lib/ipc';
import { errorDetail, failureText, normalizeError } from '$lib/errors';
import { translate } from '$lib/i18n';
import { dismiss, notify } from '$lib/notices';
import { readLastCheck, readSkippedVersion, STORAGE_KEYS, writeLastCheck, writeSkippedVersion } from '$lib/storage';
import { confirmLeave } from '$lib/unsaved';
import { sentences } from '$lib/vault/texts';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'up-to-date' | 'error';
export type UpdatePriority = 'optional' | 'recommended' | 'critical';

export interface UpdaterState {
	status: UpdateStatus;
	currentVersion: string | null;
	latestVersion: string | null;
	releaseNotes: string | null;
	releaseDate: string | null;
	progress: number;
	downloadedBytes: number;
	totalBytes: number | null;
	error: string | null;
	lastCheck: Date | null;
	priority: UpdatePriority;
	criticalReason: string | null;
	emergencyPermitted: boolean;
	emergencyReadOnly: boolean;
	dialogOpen: boolean;
}

const SILENT_CHECK_DELAY_MS = 30_000;

function initialState(): UpdaterState {
	return {
		status: 'idle',
		currentVersion: null,
		latestVersion: null,
		releaseNotes: null,
		releaseDate: null,
		progress: 0,
		downloadedBytes: 0,
		totalBytes: null,
		error: null,
		lastCheck: null,
		priority: 'optional',
		criticalReason: null,
		emergencyPermitted: false,
		emergencyReadOnly: false,
		dialogOpen: false
	};
}

// The two installs the shell's updater declines on purpose, each with what the user can do
// instead; any other failure is the general sentence with its cause.
const DECLINED: [prefix: string, key: string][] = [
	['This build has no key to check downloaded updates with', 'errors.update_no_key'],
	['Corvane was built from source', 'errors.update_built_from_source']
];

export function installFailure(error: unknown): string {
	const message = normalizeError(error).message;
	const declined = DECLINED.find(([prefix]) => message.startsWith(prefix));
	if (declined) return sentences(translate('updater.error_title'), translate(declined[1]));
	return failureText(error, 'updater.error_title');
}

function priorityOf(value: unknown): UpdatePriority {
	return value === 'critical' || value === 'recommended' ? value : 'optional';
}

export class Updater {
	readonly state = writable<UpdaterState>(initialState());

	/** The vault stays hidden behind a critical update unless read-only access was chosen and allowed. */
	readonly shouldBlockVault = derived(
		this.state,
		(s) => s.priority === 'critical' && !(s.emergencyReadOnly && s.emergencyPermitted)
	);

	private silentTimer: ReturnType<typeof setTimeout> | null = null;

	get value(): UpdaterState {
		return get(this.state);
	}

	private patch(changes: Partial<UpdaterState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	async start(): Promise<void> {
		this.patch({ lastCheck: readLastCheck() });
		if (typeof window !== 'undefined') {
			// The other window may check too; both show the same last-check time.
			window.addEventListener('storage', (e) => {
				if (e.key === STORAGE_KEYS.updaterLastCheck) this.patch({ lastCheck: readLastCheck() });
			});
		}
		const [version, recovery] = await Promise.allSettled([
			getVersion(),
			invoke('get_update_recovery_state')
		]);
		if (version.status === 'fulfilled') this.patch({ currentVersion: version.value });
		if (recovery.status === 'fulfilled') this.patch({ emergencyReadOnly: recovery.value === true });
	}

	/** The vault window's check shortly after it starts, unless automatic checks are off. */
	scheduleSilentCheck(delayMs: number = SILENT_CHECK_DELAY_MS): void {
		if (this.silentTimer !== null) return;
		this.silentTimer = setTimeout(async () => {
			let setting: unknown = null;
			try {
				// The timer's own read, not the person's activity.
				setting = await invokeBackground('get_setting', { key: 'auto_check_updates' });
			} catch {
				// Unreadable while locked: checking stays on, which is the default.
			}
			if (setting !== 'false') await this.check(true);
		}, delayMs);
	}

	async check(silent: boolean): Promise<void> {
		const { status } = this.value;
		if (status === 'checking' || status === 'downloading' || status === 'ready') return;
		const previousPriority = this.value.priority;
		this.patch({ status: 'checking', error: null });
		try {
			const update = await checkForUpdate();
			const now = new Date();
			writeLastCheck(now);
			this.patch({ lastCheck: now });
			if (update === null) {
				if (previousPriority === 'critical') {
					const readOnly = await invoke('release_critical_update_gate');
					this.patch({ emergencyReadOnly: readOnly === true });
				}
				this.patch({ status: 'up-to-date', priority: 'optional', criticalReason: null, emergencyPermitted: false });
				return;
			}
			const manifest = update.rawJson ?? {};
			const priority = priorityOf(manifest.update_priority);
			if (silent && priority === 'optional' && update.version === readSkippedVersion()) {
				this.patch({ status: 'idle' });
				return;
			}
			const critical = priority === 'critical';
			this.patch({
				latestVersion: update.version,
				releaseNotes: update.body ?? null,
				releaseDate: update.date ?? null,
				priority,
				criticalReason: typeof manifest.critical_reason === 'string' ? manifest.critical_reason : null,
				emergencyPermitted: critical && manifest.critical_local_access === 'read_only'
			});
			if (critical) {
				this.patch({ dialogOpen: true, emergencyReadOnly: false });
				await invoke('block_for_critical_update');
			} else if (previousPriority === 'critical') {
				await invoke('release_critical_update_gate');
			}
			this.patch({ status: 'available' });
			if (!critical) await this.download();
		} catch (err) {
			if (silent) this.patch({ status: 'idle' });
			else this.patch({ status: 'error', error: failureText(err, 'updater.error_title') });
		}
	}

	async download(): Promise<void> {
		this.patch({ status: 'downloading', progress: 0, downloadedBytes: 0, totalBytes: null, error: null });
		try {
			await downloadAndInstallUpdate((e: DownloadEvent) => this.onDownloadEvent(e));
			this.patch({ status: 'ready', progress: 100 });
		} catch (err) {
			this.patch({ status: 'error', error: installFailure(err) });
		}
	}

	private onDownloadEvent(e: DownloadEvent): void {
		if (e.event === 'Started') {
			this.patch({ totalBytes: e.data.contentLength ?? null, downloadedBytes: 0, progress: 0 });
		} else if (e.event === 'Progress') {
			this.state.update((s) => {
				const downloadedBytes = s.downloadedBytes + e.data.chunkLength;
				const percent = s.totalBytes ? Math.round((downloadedBytes / s.totalBytes) * 100) : s.progress;
				return { ...s, downloadedBytes, progress: Math.min(100, Math.max(0, percent)) };
			});
		} else {
			this.patch({ progress: 100 });
		}
	}

	async restart(): Promise<void> {
		if (!(await confirmLeave('restart'))) return;
		try {
			await invoke('approve_app_restart', { approved: true });
			await relaunch();
		} catch (err) {
			invoke('approve_app_restart', { approved: false }).catch(() => {});
			notify('error', translate('updater.restart_failed', { error: errorDetail(err) }));
		}
	}

	/** A check the user asked for (menu, settings, notifications). */
	async interactiveCheck(): Promise<void> {
		if (this.value.status === 'ready') {
			await this.restart();
			return;
		}
		const loading = notify('info', translate('updater.checking'), { durationMs: 60_000 });
		// A found update is downloaded within the same check; the notice says "checking", so it
		// goes as soon as the check itself has an answer, not when the download ends.
		const running = this.check(false);
		const stopWatching = this.state.subscribe((s) => {
			if (s.status !== 'checking') dismiss(loading);
		});
		await running;
		stopWatching();
		dismiss(loading);
		const { status, error } = this.value;
		if (status === 'up-to-date') notify('success', translate('updater.up_to_date'));
		else if (status === 'error') notify('error', error ?? translate('updater.error_title'));
	}

	skip(): void {
		const { status, priority, latestVersion } = this.value;
		if (status !== 'available' || priority !== 'optional' || latestVersion === null) return;
		writeSkippedVersion(latestVersion);
		this.patch({ dialogOpen: false });
	}

	/** Closing is refused while a critical update blocks the vault. */
	closeDialog(): void {
		if (get(this.shouldBlockVault)) return;
		this.patch({ dialogOpen: false });
	}

	/** Read-only access to the local vault, offered only after a failed critical install. */
	async enableEmergencyAccess(): Promise<void> {
		const s = this.value;
		if (s.status !== 'error' || !s.emergencyPermitted) return;
		if (!(await confirmLeave('emergency'))) return;
		try {
			await invoke('enable_update_emergency_access');
			this.patch({ emergencyReadOnly: true, dialogOpen: false });
		} catch (err) {
			this.patch({ error: errorDetail(err) });
		}
	}
}

export const updater = new Updater();
