// How each window reacts to the backend's events and to the other window's broadcast. The
// three events that drive the snapshot are registered by the central state itself.

import { get } from 'svelte/store';
import { currentWindow, invoke, listen, type Unlisten } from '$lib/ipc';
import { translate, setLanguage } from '$lib/i18n';
import { dropKeptEditor } from '$lib/item/kept_draft';
import { notify } from '$lib/notices';
import { app, type AppStore, type AppView } from '$lib/stores/app';
import { resetEntryScreens } from '$lib/stores/entry';
import { tellScheduledBackupFailure } from '$lib/tools/backups';
import { applySyncStatus, devicesChanged, needCode, needReauth, reauthReasonOf, reloadSync } from '$lib/stores/sync';
import { vaultUi } from '$lib/stores/vault_ui';
import { applyTheme } from '$lib/theme';
import { cancelPendingConfirmation, confirmLeave, pendingConfirmation } from '$lib/unsaved';
import { updater, type Updater } from '$lib/updater';
import { onWindowSync, type SyncMessage } from '$lib/window_sync';

/** A master-password change elsewhere invalidates this session shortly after. */
export const MASTER_PASSWORD_LOCK_DELAY_MS = 1800;

async function registerAll(pairs: [string, (payload: unknown) => void][]): Promise<Unlisten> {
	const done: Unlisten[] = [];
	try {
		for (const [event, handler] of pairs) done.push(await listen(event, handler));
	} catch (err) {
		for (const unlisten of done) unlisten();
		throw err;
	}
	return () => done.forEach((unlisten) => unlisten());
}

/** Events both windows follow. */
export async function registerSharedListeners(store: AppStore = app): Promise<Unlisten> {
	const unlisten = await registerAll([
		// What the backend announces is never the person's activity: the reloads say so.
		['sync-updated', () => void reloadSync(true)],
		['sync-status-changed', (payload) => applySyncStatus(payload)],
		[
			'force-logout',
			(payload) => {
				const reason = (payload as { reason?: unknown } | null)?.reason;
				needReauth('logged_out', translate('sync.event_logged_out', { reason: typeof reason === 'string' ? reason : '' }));
			}
		],
		['sync-auth-expired', () => needReauth('expired')],
		['force-reauth', (payload) => needReauth(reauthReasonOf(payload))],
		['cloud-two-factor-required', () => needCode(true)],
		[
			'device-revoked',
			() => {
				devicesChanged();
				if (store.value.appView === 'unlocked') notify('info', translate('sync.event_device_list_changed'));
			}
		],
		['share-received', () => {}]
	]);
	// A lock voids a sign-in waiting for its code: the banner goes with it, and the next
	// unlock's sign-in asks again.
	const stopLock = store.onLock(() => needCode(false));
	return () => {
		stopLock();
		unlisten();
	};
}

function menusMayAct(store: AppStore, up: Updater): boolean {
	const dialogOpen = get(vaultUi).dialogOpen || up.value.dialogOpen || get(pendingConfirmation) !== null;
	return store.value.appView === 'unlocked' && !get(up.shouldBlockVault) && !dialogOpen;
}

async function bringToFront(): Promise<void> {
	await currentWindow.show().catch(() => {});
	await currentWindow.unminimize().catch(() => {});
	await currentWindow.setFocus().catch(() => {});
}

/** The preference messages apply in whichever window receives them. */
export function applyPreference(message: SyncMessage): boolean {
	if (message.kind !== 'preference') return false;
	switch (message.key) {
		case 'theme':
			applyTheme(message.value);
			break;
		case 'locale':
			setLanguage(message.value);
			break;
		case 'lock_shortcut':
			vaultUi.update((v) => ({ ...v, lockShortcutEnabled: message.value !== 'false' }));
			break;
		case 'website_icons':
			vaultUi.update((v) => ({ ...v, iconsVersion: v.iconsVersion + 1 }));
			break;
	}
	return true;
}

/** What the vault window does when the settings window asks for something. */
export async function handleVaultWindowMessage(
	message: SyncMessage,
	store: AppStore = app,
	up: Updater = updater,
	reload: () => void = () => location.reload()
): Promise<void> {
	if (applyPreference(message)) return;
	if (message.kind === 'lock') {
		store.expectLock();
	} else if (message.kind === 'show') {
		if (store.value.appView !== 'unlocked') return;
		await bringToFront();
		if (message.target === 'import_export') vaultUi.update((v) => ({ ...v, importExportOpen: true }));
		else vaultUi.update((v) => ({ ...v, view: message.target as 'trash' | 'backup' }));
	} else if (message.kind === 'check_updates') {
		await bringToFront();
		await up.interactiveCheck();
	} else if (message.kind === 'reload') {
		reload();
	}
}

/** The vault window's own events and its side of the broadcast. */
export function registerVaultWindowListeners(store: AppStore = app, up: Updater = updater): Promise<Unlisten> {
	let previous: AppView = store.value.appView;
	const unsubscribe = store.state.subscribe((s) => {
		const view = s.appView;
		if (view === previous) return;
		if (previous === 'unlocked') {
			cancelPendingConfirmation();
			vaultUi.update((v) => ({
				...v,
				dialogOpen: false,
				importExportOpen: false,
				view: 'items',
				settingsSection: 'general',
				lockShortcutEnabled: true
			}));
		}
		if (view === 'locked' || view === 'unlocked') resetEntryScreens();
		// An editor kept over the lock comes back only with the unlock itself.
		if (previous === 'locked' && view !== 'unlocked') dropKeptEditor();
		previous = view;
	});

	const pending = registerAll([
		[
			'global-shortcut',
			(payload) => {
				if ((payload as { action?: unknown } | null)?.action === 'lock' && store.value.appView === 'unlocked') {
					void store.lock();
				}
			}
		],
		[
			'menu-open-settings',
			() => {
				// Titled in the interface's language, as the sidebar's button does.
				if (menusMayAct(store, up)) invoke('open_settings_window', { section: 'general', title: translate('sidebar.settings') }).catch(() => {});
			}
		],
		[
			'menu-open-trash',
			() => {
				if (!menusMayAct(store, up)) return;
				void bringToFront().then(() => vaultUi.update((v) => ({ ...v, view: 'trash' })));
			}
		],
		['menu-check-updates', () => void up.interactiveCheck()],
		['backup-failed', (payload) => void tellScheduledBackupFailure(payload, store)],
		[
			'master-password-changed',
			() => {
				const session = store.generation;
				setTimeout(() => {
					if (store.generation === session && store.value.appView === 'unlocked') void store.lock();
				}, MASTER_PASSWORD_LOCK_DELAY_MS);
			}
		],
		[
			'request-app-exit',
			() => {
				void confirmLeave('quit').then((leave) => {
					if (leave) invoke('confirm_app_exit').catch(() => {});
				});
			}
		]
	]);
	return Promise.all([pending, onWindowSync((m) => void handleVaultWindowMessage(m, store, up))]).then(
		([unlistenEvents, unlistenSync]) =>
			() => {
				unsubscribe();
				unlistenEvents();
				unlistenSync();
			},
		(err) => {
			unsubscribe();
			throw err;
		}
	);
}

/** The settings window's events: navigation, the broadcast, and closing when the vault locks. */
export function registerSettingsWindowListeners(
	navigate: (section: string) => void,
	store: AppStore = app,
	close: () => void = () => void currentWindow.close().catch(() => {})
): Promise<Unlisten> {
	const unsubscribe = store.state.subscribe((s) => {
		if (s.appView !== 'loading' && s.appView !== 'unlocked') close();
	});
	return Promise.all([
		registerAll([['settings-navigate', (payload) => typeof payload === 'string' && navigate(payload)]]),
		onWindowSync((message) => {
			if (applyPreference(message)) return;
			if (message.kind === 'reload') close();
		})
	]).then(
		([a, b]) =>
			() => {
				unsubscribe();
				a();
				b();
			},
		(err) => {
			unsubscribe();
			throw err;
		}
	);
}
