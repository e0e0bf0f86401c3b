// The vault window's view of cloud sync: the status behind the indicator, conflicts, manual
// syncs and the re-authentication state. Every request carries a generation, bumped at lock,
// unlock, sign-out and when re-authentication starts, so an answer from before is dropped.

import { get, writable } from 'svelte/store';
import type { Conflict, SyncStatusRecord } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, invokeBackground } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { applySyncStatus, clearReauth, isSyncStatus, needCode, needReauth, sync, type ReauthReason, type SyncState } from '$lib/stores/sync';

export interface SyncWindow {
	/** The last status answer; null before the first or after a failure. */
	status: SyncStatusRecord | null;
	/** Why the status could not be read. */
	statusError: string | null;
	/** Why the conflict list could not be read; its last good answer stays in the sync store. */
	conflictsError: string | null;
	syncing: boolean;
}

export const syncWindow = writable<SyncWindow>({ status: null, statusError: null, conflictsError: null, syncing: false });

let generation = 0;

export function syncGeneration(): number {
	return generation;
}

function bump(): void {
	generation += 1;
}

export type BannerReason = 'session_expired' | 'master_password_changed' | 'sign_in_refused' | 'backup_restored' | 'change_interrupted';

/** What the banner says happened: it names the cause it knows, never one it guesses. */
export function bannerReason(reason: ReauthReason): BannerReason {
	switch (reason) {
		case 'key_change':
			return 'master_password_changed';
		case 'refused':
			return 'sign_in_refused';
		case 'restored':
			return 'backup_restored';
		case 'interrupted':
			return 'change_interrupted';
		default:
			return 'session_expired';
	}
}

const BANNER_TEXTS: Record<BannerReason, string> = {
	session_expired: 'sync.reauth_banner_expired',
	master_password_changed: 'sync.reauth_banner',
	sign_in_refused: 'sync.reauth_banner_refused',
	backup_restored: 'sync.reauth_banner_restored',
	change_interrupted: 'sync.reauth_banner_interrupted'
};

export function bannerText(reason: ReauthReason): string {
	return BANNER_TEXTS[bannerReason(reason)];
}

function reauthMessage(reauth: NonNullable<SyncState['reauth']>): string {
	if (reauth.reason === 'logged_out') return reauth.detail ?? translate('sync.event_logged_out', { reason: '' });
	if (reauth.reason === 'expired') return translate('sync.event_auth_expired');
	if (reauth.reason === 'key_change') return translate('sync.event_mpw_changed');
	return translate(bannerText(reauth.reason));
}

/** The code of the banner for a sign-in of this device waiting for its second factor. */
export async function submitSyncCode(code: string, store: AppStore = app): Promise<boolean> {
	const token = store.capture();
	try {
		await invoke('cloud_login_two_factor', { code: code.trim() });
	} catch (err) {
		if (!store.isCurrent(token)) return false;
		const e = commandError('cloud_login_two_factor', err);
		if (e.code === 'not_found' || e.code === 'session_locked') needCode(false);
		notify('error', e.code === 'auth_request' ? translate('two_factor.invalid_code') : failureText(e, 'sync.error'));
		return false;
	}
	if (!store.isCurrent(token)) return false;
	needCode(false);
	clearReauth();
	await reloadSyncState(store);
	return true;
}

let notifiedReasons = new Set<string>();
let previousReauth: SyncState['reauth'] = null;

function onSyncStore(s: SyncState): void {
	const reauth = s.reauth;
	if (reauth !== null && (previousReauth === null || previousReauth.reason !== reauth.reason)) {
		previousReauth = reauth;
		// Everything asked of the old cloud session is void now.
		bump();
		syncWindow.update((w) => ({ ...w, status: w.status ? { ...w.status, state: 'not_configured', pending_changes: 0 } : null, syncing: false }));
		sync.update((x) => ({ ...x, state: 'not_configured', conflicts: [] }));
		const once = bannerReason(reauth.reason);
		if (!notifiedReasons.has(once)) {
			notifiedReasons.add(once);
			notify('error', reauthMessage(reauth), { durationMs: 8000 });
		}
	} else if (reauth === null && previousReauth !== null) {
		previousReauth = null;
		notifiedReasons = new Set();
	}
}

let started = false;

/** Follows the store; called once by the vault window. */
export function startSyncWindow(store: AppStore = app): () => void {
	if (started) return () => {};
	started = true;
	const a = sync.subscribe(onSyncStore);
	const b = store.sessionVersion.subscribe(() => {
		bump();
		syncWindow.set({ status: null, statusError: null, conflictsError: null, syncing: false });
	});
	return () => {
		a();
		b();
		started = false;
	};
}

function validStatus(value: unknown): value is SyncStatusRecord {
	return typeof value === 'object' && value !== null && isSyncStatus((value as { state?: unknown }).state);
}

/**
 * Reads the status; a state outside the known five is refused. `background`: asked for a timer
 * or an event, not by the person (see `invokeBackground`).
 */
export async function loadStatus(store: AppStore = app, background = false): Promise<void> {
	const gen = generation;
	const token = store.capture();
	let answer: unknown;
	try {
		answer = await (background ? invokeBackground : invoke)('get_sync_status');
	} catch (err) {
		if (gen !== generation || !store.isCurrent(token)) return;
		syncWindow.update((w) => ({ ...w, statusError: failureText(err, 'sync.status_unknown') }));
		return;
	}
	if (gen !== generation || !store.isCurrent(token)) return;
	if (!validStatus(answer)) {
		syncWindow.update((w) => ({ ...w, statusError: translate('sync.status_unknown') }));
		return;
	}
	if (get(sync).reauth !== null) {
		// A working cloud session ends the re-authentication state.
		if (answer.state !== 'idle' && answer.state !== 'syncing') return;
		clearReauth();
	}
	syncWindow.update((w) => ({ ...w, status: answer, statusError: null }));
	applySyncStatus({ state: answer.state, error_message: answer.error_message ?? null });
}

function validConflicts(value: unknown): value is Conflict[] {
	return (
		Array.isArray(value) &&
		value.every((c) => typeof c === 'object' && c !== null && typeof c.item_id === 'string' && typeof c.detected_at === 'string')
	);
}

export async function loadConflicts(store: AppStore = app, background = false): Promise<void> {
	if (get(sync).reauth !== null) return;
	const gen = generation;
	const token = store.capture();
	let answer: unknown;
	let failure: string | null = null;
	try {
		answer = await (background ? invokeBackground : invoke)('get_conflicts');
		if (!validConflicts(answer)) failure = translate('sync.conflicts_load_failed');
	} catch (err) {
		failure = failureText(err, 'sync.conflicts_load_failed');
	}
	if (gen !== generation || !store.isCurrent(token)) return;
	syncWindow.update((w) => ({ ...w, conflictsError: failure }));
	if (failure === null) sync.update((s) => ({ ...s, conflicts: answer as Conflict[] }));
}

export async function reloadSyncState(store: AppStore = app, background = false): Promise<void> {
	await Promise.all([loadStatus(store, background), loadConflicts(store, background)]);
}

/** One manual sync at a time. */
export async function syncNow(store: AppStore = app, quiet = false): Promise<boolean> {
	if (get(syncWindow).syncing) return false;
	const gen = generation;
	const token = store.capture();
	syncWindow.update((w) => ({ ...w, syncing: true }));
	try {
		const result = await invoke('sync_now');
		if (gen !== generation || !store.isCurrent(token)) return false;
		await reloadSyncState(store);
		if (!quiet) {
			const pending = (get(syncWindow).status?.pending_changes ?? 0) > 0 || (result?.conflicts ?? 0) > 0;
			notify(pending ? 'warning' : 'success', translate(pending ? 'sync.manual_pending' : 'sync.manual_complete'));
		}
		return true;
	} catch (err) {
		if (gen !== generation || !store.isCurrent(token)) return false;
		const e = commandError('sync_now', err);
		if (e.code === 'auth_expired') needReauth('expired');
		else if (e.code === 'reauth_required') needReauth('key_change');
		else {
			notify('error', failureText(e, 'sync.error'));
			await loadStatus(store);
		}
		return false;
	} finally {
		if (gen === generation) syncWindow.update((w) => ({ ...w, syncing: false }));
	}
}

/** "Re-login" of the re-authentication banner: the sign-in form, with the account's e-mail. */
export async function startReauth(store: AppStore = app): Promise<void> {
	const token = store.capture();
	let email: string | null = store.value.email;
	try {
		email = (await invoke('get_account_email')) ?? email;
	} catch {
		// The e-mail the vault was opened with stands.
	}
	if (store.isCurrent(token)) store.openEntry('reauth', { reauthEmail: email });
}

/** "Disconnect" of the re-authentication banner: ends the cloud session on this device. */
export async function disconnectCloud(store: AppStore = app): Promise<void> {
	const token = store.capture();
	try {
		await invoke('cloud_logout');
	} catch (err) {
		if (store.isCurrent(token)) notify('error', failureText(err, 'sync.error'));
		return;
	}
	if (!store.isCurrent(token)) return;
	bump();
	clearReauth();
	sync.update((s) => ({ ...s, state: 'not_configured', conflicts: [] }));
	notify('success', translate('sync.logout_success'));
	await loadStatus(store);
}

export interface Indicator {
	hidden: boolean;
	text: string;
	detail: string | null;
	/** What a click does: read the status again, or sync. */
	action: 'status' | 'sync';
	busy: boolean;
}

export function indicatorOf(w: SyncWindow, s: SyncState, t = translate, formatTime: (iso: string) => string = (x) => x): Indicator {
	const busy = w.syncing || s.state === 'syncing';
	if (w.statusError !== null) return { hidden: false, text: t('sync.status_unavailable'), detail: w.statusError, action: 'status', busy: false };
	const hidden = s.state === 'not_configured' || w.status === null;
	if (s.state === 'error') return { hidden, text: s.errorMessage || t('sync.error'), detail: s.errorMessage, action: 'sync', busy };
	if (s.state === 'offline') return { hidden, text: t('sync.offline'), detail: s.errorMessage, action: 'sync', busy };
	if (busy) return { hidden, text: t('sync.syncing'), detail: null, action: 'sync', busy };
	const pending = w.status?.pending_changes ?? 0;
	if (pending > 0) return { hidden, text: t('sync.pending_count', { count: pending }), detail: null, action: 'sync', busy };
	const last = w.status?.last_sync;
	if (last) return { hidden, text: t('sync.last_sync', { time: formatTime(last) }), detail: null, action: 'sync', busy };
	return { hidden, text: t('sync.not_synced_yet'), detail: null, action: 'sync', busy };
}

/** Whether "Retry" of the offline banner can sync, or the vault must be locked to reconnect. */
export function offlineHasServer(w: SyncWindow): boolean {
	return !!w.status?.server_url;
}
