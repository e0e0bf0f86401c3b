import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import { registerSharedListeners, registerVaultWindowListeners, MASTER_PASSWORD_LOCK_DELAY_MS } from '$lib/events';
import { AppStore } from '$lib/stores/app';
import { sync } from '$lib/stores/sync';
import { vaultUi } from '$lib/stores/vault_ui';
import { firstRunStep, signInPrefill } from '$lib/stores/entry';
import { notices } from '$lib/notices';
import { translateIn } from '$lib/i18n';
import { bannerText, submitSyncCode } from '$lib/vault/sync_window';
import { Updater } from '$lib/updater';
import { setDirty, pendingConfirmation } from '$lib/unsaved';

const snapshot = { items: [{ id: 'a', name: 'a', item_type: 'Login' }], folders: [] };

beforeEach(() => {
	ipc.reset({ lock: () => null, set_unsaved_editor: () => null, open_settings_window: () => null });
	sync.set({ state: 'idle', wsConnected: false, errorMessage: null, reauth: null, devicesVersion: 0, conflicts: [] });
	vaultUi.update((v) => ({ ...v, dialogOpen: false, view: 'items' }));
	notices.set([]);
});
// Listeners stay with the window's event channel until removed, as in a real window.
const cleanups: (() => void)[] = [];
async function keep(registration: Promise<() => void>): Promise<void> {
	cleanups.push(await registration);
}
afterEach(() => {
	vi.useRealTimers();
	for (const cleanup of cleanups.splice(0)) cleanup();
});

describe('events of both windows', () => {
	it('updates the sync indicator only with a known state and no pending re-authentication', async () => {
		await keep(registerSharedListeners(new AppStore()));
		ipc.fire('sync-status-changed', { state: 'syncing', ws_connected: true });
		expect(get(sync)).toMatchObject({ state: 'syncing', wsConnected: true });
		ipc.fire('sync-status-changed', { state: 'exploded' });
		expect(get(sync).state).toBe('syncing');
		ipc.fire('force-logout', { reason: 'password changed' });
		expect(get(sync).reauth).toEqual({ reason: 'logged_out', detail: expect.stringContaining('password changed') });
		ipc.fire('sync-status-changed', { state: 'idle' });
		expect(get(sync).state).toBe('syncing');
	});

	const reauthCases: [string, string][] = [
		['sync-auth-expired', 'expired'],
		['force-reauth', 'key_change']
	];
	it.each(reauthCases)('%s asks for re-authentication (%s)', async (event, reason) => {
		await keep(registerSharedListeners(new AppStore()));
		ipc.fire(event);
		expect(get(sync).reauth?.reason).toBe(reason);
	});

	// The banner names the cause the backend gave: a refused sign-in or a restore is never
	// told as a password changed elsewhere.
	const reasonCases: [unknown, string, string][] = [
		[{ reason: 'key_generation_mismatch' }, 'key_change', 'Cloud sync needs re-authentication: master password changed elsewhere'],
		[{ reason: 'sign_in_refused' }, 'refused', "The cloud service no longer accepts this device's sign-in. Sign in again to resume sync."],
		[{ reason: 'backup_restored' }, 'restored', 'The vault was restored from a backup. Sign in again to resume sync.'],
		[{ reason: 'password_change_interrupted' }, 'interrupted', 'A master password change was interrupted. Sign in with the password your account uses now to resume sync.'],
		[null, 'key_change', 'Cloud sync needs re-authentication: master password changed elsewhere']
	];
	it.each(reasonCases)('force-reauth %j is told as %s', async (payload, reason, text) => {
		await keep(registerSharedListeners(new AppStore()));
		ipc.fire('force-reauth', payload);
		const reauth = get(sync).reauth;
		expect(reauth?.reason).toBe(reason);
		expect(translateIn('en', bannerText(reauth!.reason))).toBe(text);
	});

	it('a sign-in waiting for its code asks for it in place and continues with it', async () => {
		const store = new AppStore();
		store.applyUnlockResult('a@b.co', snapshot);
		await keep(registerSharedListeners(store));
		ipc.fire('cloud-two-factor-required', null);
		expect(get(sync).codeNeeded).toBe(true);
		const sent: unknown[] = [];
		ipc.handle('cloud_login_two_factor', (args: unknown) => {
			sent.push(args);
			if (sent.length === 1) return Promise.reject({ code: 'auth_request', message: { code: 'auth/two_factor_invalid', retry_after_seconds: 0 } });
			return { device_id: 'd', server_url: 's' };
		});
		ipc.handle('get_sync_status', () => ({ state: 'idle' }));
		ipc.handle('get_conflicts', () => []);
		expect(await submitSyncCode('000000', store)).toBe(false);
		expect(get(sync).codeNeeded).toBe(true);
		expect(await submitSyncCode(' 123456 ', store)).toBe(true);
		expect(sent).toEqual([{ code: '000000' }, { code: '123456' }]);
		expect(get(sync).codeNeeded).toBe(false);
		// A lock voids the waiting sign-in, and its banner goes with it.
		ipc.fire('cloud-two-factor-required', null);
		store.applyLocked();
		expect(get(sync).codeNeeded).toBe(false);
	});

	it('device-revoked reloads the device list with a notice', async () => {
		const store = new AppStore();
		store.applyUnlockResult('a@b.co', snapshot);
		await keep(registerSharedListeners(store));
		ipc.fire('device-revoked');
		expect(get(sync).devicesVersion).toBe(1);
		expect(get(notices)).toHaveLength(1);
	});
});

describe('events of the vault window', () => {
	async function vaultWindow(view: 'unlocked' | 'locked' = 'unlocked') {
		const store = new AppStore();
		if (view === 'unlocked') store.applyUnlockResult('a@b.co', snapshot);
		else store.setView('locked');
		const up = new Updater();
		await keep(registerVaultWindowListeners(store, up));
		return { store, up };
	}

	it('tells of a scheduled backup that failed its check by the title of the item at fault', async () => {
		const id = '7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f';
		const store = new AppStore();
		store.applyUnlockResult('a@b.co', { items: [{ id, name: '银行', item_type: 'Login' }], folders: [] });
		await keep(registerVaultWindowListeners(store, new Updater()));
		ipc.fire('backup-failed', { message: `Backup validation failed: item ${id} history version 1 is unreadable; backup was not created: x` });
		await vi.waitFor(() => expect(get(notices)).toHaveLength(1));
		expect(get(notices)[0].text).toContain('“银行”的一个旧版本无法读取');
		store.applyLocked();
		ipc.fire('backup-failed', { message: 'Backup validation failed: database integrity check failed; backup was not created' });
		await Promise.resolve();
		expect(get(notices)).toHaveLength(1);  // a locked vault shows nothing
	});

	it('locks on the lock shortcut only while unlocked', async () => {
		const { store } = await vaultWindow();
		ipc.fire('global-shortcut', { action: 'show' });
		expect(ipc.callsOf('lock')).toHaveLength(0);
		ipc.fire('global-shortcut', { action: 'lock' });
		await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
		ipc.fire('global-shortcut', { action: 'lock' });
		expect(ipc.callsOf('lock')).toHaveLength(1);
	});

	it('opens settings from the menu unless locked, blocked or a dialog is open', async () => {
		const { store, up } = await vaultWindow();
		ipc.fire('menu-open-settings');
		expect(ipc.callsOf('open_settings_window')).toEqual([{ section: 'general', title: '设置' }]);
		vaultUi.update((v) => ({ ...v, dialogOpen: true }));
		ipc.fire('menu-open-settings');
		vaultUi.update((v) => ({ ...v, dialogOpen: false }));
		up.state.update((s) => ({ ...s, priority: 'critical' }));
		ipc.fire('menu-open-settings');
		up.state.update((s) => ({ ...s, priority: 'optional' }));
		store.applyLocked();
		ipc.fire('menu-open-settings');
		expect(ipc.callsOf('open_settings_window')).toHaveLength(1);
	});

	it('opens the trash from the menu after bringing the window forward, only while unlocked', async () => {
		for (const name of ['shell:window_show', 'shell:window_unminimize', 'shell:window_focus'] as const) ipc.handle(name, () => null);
		const { store } = await vaultWindow();
		store.applyLocked();
		ipc.fire('menu-open-trash');
		await Promise.resolve();
		expect(ipc.callsOf('shell:window_show')).toHaveLength(0);
		store.applyUnlockResult('a@b.co', snapshot);
		ipc.fire('menu-open-trash');
		await vi.waitFor(() => expect(get(vaultUi).view).toBe('trash'));
		expect(ipc.calls.map((c) => c.name).filter((n) => n.startsWith('shell:window'))).toEqual([
			'shell:window_show',
			'shell:window_unminimize',
			'shell:window_focus'
		]);
	});

	it('checks for updates interactively from the menu', async () => {
		ipc.handle('shell:update_check', () => null);
		const { up } = await vaultWindow('locked');
		ipc.fire('menu-check-updates');
		await vi.waitFor(() => expect(up.value.status).toBe('up-to-date'));
	});

	it('locks 1800 ms after a master-password change if the session is unchanged', async () => {
		vi.useFakeTimers();
		const { store } = await vaultWindow();
		ipc.fire('master-password-changed');
		vi.advanceTimersByTime(MASTER_PASSWORD_LOCK_DELAY_MS - 1);
		expect(ipc.callsOf('lock')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		expect(ipc.callsOf('lock')).toHaveLength(1);
		await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
	});

	it('does not lock a newer session after a master-password change', async () => {
		vi.useFakeTimers();
		const { store } = await vaultWindow();
		ipc.fire('master-password-changed');
		store.applyLocked();
		store.applyUnlockResult('a@b.co', snapshot);
		vi.advanceTimersByTime(MASTER_PASSWORD_LOCK_DELAY_MS);
		expect(ipc.callsOf('lock')).toHaveLength(0);
	});

	it('asks before quitting with unsaved changes and confirms the exit when told to leave', async () => {
		ipc.handle('confirm_app_exit', () => null);
		await vaultWindow();
		ipc.fire('request-app-exit');
		await vi.waitFor(() => expect(ipc.callsOf('confirm_app_exit')).toHaveLength(1));
		setDirty(true);
		ipc.fire('request-app-exit');
		await vi.waitFor(() => expect(get(pendingConfirmation)?.kind).toBe('quit'));
		get(pendingConfirmation)?.answer(false);
		await Promise.resolve();
		expect(ipc.callsOf('confirm_app_exit')).toHaveLength(1);
		setDirty(false);
	});

	it('leaving the unlocked state closes dialogs and answers a pending question no', async () => {
		const { store } = await vaultWindow();
		vaultUi.update((v) => ({ ...v, dialogOpen: true, lockShortcutEnabled: false, settingsSection: 'security' }));
		setDirty(true);
		const answer = (await import('$lib/unsaved')).confirmLeave('restart');
		store.applyLocked();
		await expect(answer).resolves.toBe(false);
		expect(get(vaultUi)).toMatchObject({ dialogOpen: false, lockShortcutEnabled: true, settingsSection: 'general' });
		setDirty(false);
	});

	it('reaching locked or unlocked clears sign-in prefills', async () => {
		const { store } = await vaultWindow('locked');
		store.setView('recover_code');
		signInPrefill.set({ email: 'a@b.co', secretKey: 'A3-X' });
		firstRunStep.set('signin');
		store.setView('locked');
		expect(get(signInPrefill)).toBeNull();
		expect(get(firstRunStep)).toBe('welcome');
	});
});
