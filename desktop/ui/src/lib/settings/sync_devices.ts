// The "Sync & Devices" section: the status line, a manual sync with its counts, the devices of
// the account (renamed for display where the service has no name) and disconnecting.

import { get, writable, type Readable } from 'svelte/store';
import type { CloudDevice, SyncResult } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import { needReauth, type SyncState } from '$lib/stores/sync';
import { loadStatus, offlineHasServer, reloadSyncState, syncWindow, type SyncWindow } from '$lib/vault/sync_window';

/** The status line: the first of these that applies. */
export function statusLineKey(w: SyncWindow, s: SyncState): string {
	if (w.statusError !== null) return 'sync.status_unavailable';
	if (w.syncing || s.state === 'syncing') return 'sync.syncing';
	if (s.state === 'offline') return 'sync.offline';
	if (s.state === 'error') return 'sync.error';
	if ((w.status?.pending_changes ?? 0) > 0) return 'sync.pending_status';
	if (w.status?.last_sync) return 'sync.synced';
	return 'sync.ready';
}

/** The shown name of a device: the service's, or one made for a device it has none for. */
export function deviceName(d: Pick<CloudDevice, 'id' | 'name' | 'is_current'>, t: (key: string, params?: Record<string, string>) => string = translate): string {
	const name = (d.name ?? '').trim();
	if (name !== '' && name.toLowerCase() !== 'default device') return name;
	return d.is_current ? t('sync.current_mac') : t('sync.unnamed_device', { id: d.id.slice(0, 6).toUpperCase() });
}

export function deviceTypeKey(type: string): string {
	return type === 'browser' || type === 'mobile' || type === 'tablet' ? `sync.device_${type}` : 'sync.device_desktop';
}

export type DeviceListState = { status: 'loading' } | { status: 'failed'; text: string } | { status: 'ready'; devices: CloudDevice[] };

export class SyncDevicesSection {
	private readonly devicesStore = writable<DeviceListState>({ status: 'loading' });
	readonly devices: Readable<DeviceListState> = { subscribe: this.devicesStore.subscribe };
	private closed = false;

	constructor(private readonly store: AppStore = app) {}

	async loadDevices(): Promise<void> {
		const token = this.store.capture();
		try {
			const list = await invoke('list_cloud_devices');
			if (this.closed || !this.store.isCurrent(token)) return;
			this.devicesStore.set({ status: 'ready', devices: Array.isArray(list) ? list : [] });
		} catch (err) {
			if (!this.closed && this.store.isCurrent(token)) this.devicesStore.set({ status: 'failed', text: failureText(err, 'sync.status_unknown') });
		}
	}

	/** "Sync Now"; offline with no server to reach, it locks the vault, which signs in again at unlock. */
	async syncNow(): Promise<void> {
		const w = get(syncWindow);
		if (w.syncing) return;
		if (w.status?.state === 'offline' && !offlineHasServer(w)) {
			await this.store.lock();
			return;
		}
		const token = this.store.capture();
		syncWindow.update((x) => ({ ...x, syncing: true }));
		let result: SyncResult;
		try {
			result = await invoke('sync_now');
		} catch (err) {
			syncWindow.update((x) => ({ ...x, syncing: false }));
			if (this.closed || !this.store.isCurrent(token)) return;
			const e = commandError('sync_now', err);
			if (e.code === 'auth_expired') needReauth('expired');
			else if (e.code === 'reauth_required') needReauth('key_change');
			else notify('error', failureText(e, 'sync.error'));
			await loadStatus(this.store);
			return;
		}
		syncWindow.update((x) => ({ ...x, syncing: false }));
		if (this.closed || !this.store.isCurrent(token)) return;
		await reloadSyncState(this.store);
		const pending = (get(syncWindow).status?.pending_changes ?? 0) > 0 || (result?.conflicts ?? 0) > 0;
		const counts = translate('sync.manual_result', {
			pulled: result?.items_pulled ?? 0,
			pushed: result?.items_pushed ?? 0,
			merged: result?.auto_merged ?? 0,
			conflicts: result?.conflicts ?? 0
		});
		notify(pending ? 'warning' : 'success', `${translate(pending ? 'sync.manual_pending' : 'sync.manual_complete')} ${counts}`, { durationMs: 6000 });
		await this.loadDevices();
	}

	async revoke(device: CloudDevice): Promise<boolean> {
		try {
			await invoke('revoke_cloud_device', { deviceId: device.id });
		} catch (err) {
			if (!this.closed) notify('error', failureText(err, 'sync.error'));
			return false;
		}
		if (this.closed) return true;
		notify('success', translate('sync.device_revoked', { name: deviceName(device) }));
		await this.loadDevices();
		return true;
	}

	dispose(): void {
		this.closed = true;
	}
}
