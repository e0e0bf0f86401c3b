import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './mock_bridge';

vi.mock('$lib/bridge', () => import('./mock_bridge'));

const { registerSharedListeners, registerVaultWindowListeners, MASTER_PASSWORD_LOCK_DELAY_MS } = await import('$lib/events');
const { AppStore } = await import('$lib/stores/app');
const { sync } = await import('$lib/stores/sync');
const { vaultUi } = await import('$lib/stores/vault_ui');
const { firstRunStep, signInPrefill } = await import('$lib/stores/entry');
const { notices } = await import('$lib/notices');
const { Updater } = await import('$lib/updater');
const { setDirty, pendingConfirmation } = await import('$lib/unsaved');

const snapshot = { items: [{ id: 'a', name: 'a', item_type: 'Login' }], folders: [] };

beforeEach(() => {
	bridge.reset({ lock: () => null, set_unsaved_editor: () => null, open_settings_window: () => null });
	sync.set({ state: 'idle', wsConnected: false, errorMessage: null, reauth: null, devicesVersion: 0, conflicts: [] });
	vaultUi.update((v) => ({ ...v, dialogOpen: false, view: 'items' }));
	notices.set([]);
});
afterEach(() => vi.useRealTimers());

describe('events of both windows', () => {
	it('updates the sync indicator only with a known state and no pending re-authentication', async () => {
		await registerSharedListeners(new AppStore());
		bridge.fire('sync-status-changed', { state: 'syncing', ws_connected: true });
		expect(get(sync)).toMatchObject({ state: 'syncing', wsConnected: true });
		bridge.fire('sync-status-changed', { state: 'exploded' });
		expect(get(sync).state).toBe('syncing');
		bridge.fire('force-logout', { reason: 'password changed' });
		expect(get(sync).reauth).toEqual({ reason: 'logged_out', detail: expect.stringContaining('password changed') });
		bridge.fire('sync-status-changed', { state: 'idle' });
		expect(get(sync).state).toBe('syncing');
	});

	const reauthCases: [string, string][] = [
		['sync-auth-expired', 'expired'],
		['force-reauth', 'key_change']
	];
	it.each(reauthCases)('%s asks for re-authentication (%s)', async (event, reason) => {
		await registerSharedListeners(new AppStore());
		bridge.fire(event);
		expect(get(sync).reauth?.reason).toBe(reason);
	});

	it('device-revoked reloads the device list with a notice', async () => {
		const store = new AppStore();
		store.applyUnlockResult('a@b.co', snapshot);
		await registerSharedListeners(store);
		bridge.fire('device-revoked');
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
		await registerVaultWindowListeners(store, up);
		return { store, up };
	}

	it('locks on the lock shortcut only while unlocked', async () => {
		const { store } = await vaultWindow();
		bridge.fire('global-shortcut', { action: 'show' });
		expect(bridge.callsOf('lock')).toHaveLength(0);
		bridge.fire('global-shortcut', { action: 'lock' });
		await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
		bridge.fire('global-shortcut', { action: 'lock' });
		expect(bridge.callsOf('lock')).toHaveLength(1);
	});

	it('opens settings from the menu unless locked, blocked or a dialog is open', async () => {
		const { store, up } = await vaultWindow();
		bridge.fire('menu-open-settings');
		expect(bridge.callsOf('open_settings_window')).toEqual([{ section: 'general' }]);
		vaultUi.update((v) => ({ ...v, dialogOpen: true }));
		bridge.fire('menu-open-settings');
		vaultUi.update((v) => ({ ...v, dialogOpen: false }));
		up.state.update((s) => ({ ...s, priority: 'critical' }));
		bridge.fire('menu-open-settings');
		up.state.update((s) => ({ ...s, priority: 'optional' }));
		store.applyLocked();
		bridge.fire('menu-open-settings');
		expect(bridge.callsOf('open_settings_window')).toHaveLength(1);
	});

	it('opens the trash from the menu after bringing the window forward, only while unlocked', async () => {
		for (const name of ['shell:window_show', 'shell:window_unminimize', 'shell:window_focus']) bridge.handle(name, () => null);
		const { store } = await vaultWindow();
		store.applyLocked();
		bridge.fire('menu-open-trash');
		await Promise.resolve();
		expect(bridge.callsOf('shell:window_show')).toHaveLength(0);
		store.applyUnlockResult('a@b.co', snapshot);
		bridge.fire('menu-open-trash');
		await vi.waitFor(() => expect(get(vaultUi).view).toBe('trash'));
		expect(bridge.calls.map((c) => c.name).filter((n) => n.startsWith('shell:window'))).toEqual([
			'shell:window_show',
			'shell:window_unminimize',
			'shell:window_focus'
		]);
	});

	it('checks for updates interactively from the menu', async () => {
		bridge.handle('shell:update_check', () => null);
		const { up } = await vaultWindow('locked');
		bridge.fire('menu-check-updates');
		await vi.waitFor(() => expect(up.value.status).toBe('up-to-date'));
	});

	it('locks 1800 ms after a master-password change if the session is unchanged', async () => {
		vi.useFakeTimers();
		const { store } = await vaultWindow();
		bridge.fire('master-password-changed');
		vi.advanceTimersByTime(MASTER_PASSWORD_LOCK_DELAY_MS - 1);
		expect(bridge.callsOf('lock')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		expect(bridge.callsOf('lock')).toHaveLength(1);
		await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
	});

	it('does not lock a newer session after a master-password change', async () => {
		vi.useFakeTimers();
		const { store } = await vaultWindow();
		bridge.fire('master-password-changed');
		store.applyLocked();
		store.applyUnlockResult('a@b.co', snapshot);
		vi.advanceTimersByTime(MASTER_PASSWORD_LOCK_DELAY_MS);
		expect(bridge.callsOf('lock')).toHaveLength(0);
	});

	it('asks before quitting with unsaved changes and confirms the exit when told to leave', async () => {
		bridge.handle('confirm_app_exit', () => null);
		await vaultWindow();
		bridge.fire('request-app-exit');
		await vi.waitFor(() => expect(bridge.callsOf('confirm_app_exit')).toHaveLength(1));
		setDirty(true);
		bridge.fire('request-app-exit');
		await vi.waitFor(() => expect(get(pendingConfirmation)?.kind).toBe('quit'));
		get(pendingConfirmation)?.answer(false);
		await Promise.resolve();
		expect(bridge.callsOf('confirm_app_exit')).toHaveLength(1);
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
