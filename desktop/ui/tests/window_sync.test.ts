import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import { broadcast, onWindowSync, windowId, WINDOW_SYNC_EVENT } from '$lib/window_sync';
import { handleVaultWindowMessage, registerSettingsWindowListeners } from '$lib/events';
import { AppStore } from '$lib/stores/app';
import { vaultUi } from '$lib/stores/vault_ui';
import { locale } from '$lib/i18n';
import { theme } from '$lib/theme';
import { Updater } from '$lib/updater';
import { changeLanguage, changeTheme } from '$lib/preferences';

beforeEach(() => {
	ipc.reset({ update_native_language: () => null });
	vaultUi.update((v) => ({ ...v, view: 'items', importExportOpen: false, lockShortcutEnabled: true }));
});

describe('broadcast between windows', () => {
	it('sends the window id with the message', async () => {
		await broadcast({ kind: 'check_updates' });
		expect(ipc.callsOf('shell:emit')).toEqual([
			{ event: 'corvane-window-sync', payload: { source: windowId, message: { kind: 'check_updates' } } }
		]);
	});

	it('ignores its own messages and malformed payloads', async () => {
		const seen = vi.fn();
		await onWindowSync(seen);
		await broadcast({ kind: 'reload' });
		ipc.fire(WINDOW_SYNC_EVENT, { message: { kind: 'reload' } });
		ipc.fire(WINDOW_SYNC_EVENT, 'reload');
		ipc.fire(WINDOW_SYNC_EVENT, null);
		ipc.fire(WINDOW_SYNC_EVENT, { source: 'other-window', message: { kind: 'reload' } });
		expect(seen.mock.calls).toEqual([[{ kind: 'reload' }]]);
	});
});

describe('the vault window receiving', () => {
	function store(view: 'unlocked' | 'locked') {
		const s = new AppStore();
		s.setView(view);
		return s;
	}

	it('applies preferences', async () => {
		const s = store('locked');
		await handleVaultWindowMessage({ kind: 'preference', key: 'locale', value: 'en' }, s);
		expect(get(locale)).toBe('en');
		await handleVaultWindowMessage({ kind: 'preference', key: 'theme', value: 'dark' }, s);
		expect(get(theme)).toBe('dark');
		expect(document.documentElement.classList.contains('dark')).toBe(true);
		await handleVaultWindowMessage({ kind: 'preference', key: 'lock_shortcut', value: 'false' }, s);
		expect(get(vaultUi).lockShortcutEnabled).toBe(false);
		const icons = get(vaultUi).iconsVersion;
		await handleVaultWindowMessage({ kind: 'preference', key: 'website_icons', value: 'true' }, s);
		expect(get(vaultUi).iconsVersion).toBe(icons + 1);
	});

	it('opens a view only while unlocked, after showing the window', async () => {
		ipc.handle('shell:window_show', () => null);
		ipc.handle('shell:window_unminimize', () => null);
		ipc.handle('shell:window_focus', () => null);
		await handleVaultWindowMessage({ kind: 'show', target: 'trash' }, store('locked'));
		expect(get(vaultUi).view).toBe('items');
		expect(ipc.calls).toEqual([]);
		await handleVaultWindowMessage({ kind: 'show', target: 'trash' }, store('unlocked'));
		expect(get(vaultUi).view).toBe('trash');
		expect(ipc.callsOf('shell:window_focus')).toHaveLength(1);
		await handleVaultWindowMessage({ kind: 'show', target: 'import_export' }, store('unlocked'));
		expect(get(vaultUi).importExportOpen).toBe(true);
	});

	it('runs an interactive update check and reloads on request', async () => {
		const up = new Updater();
		const check = vi.spyOn(up, 'interactiveCheck').mockResolvedValue();
		const reload = vi.fn();
		await handleVaultWindowMessage({ kind: 'check_updates' }, store('locked'), up, reload);
		expect(check).toHaveBeenCalledOnce();
		await handleVaultWindowMessage({ kind: 'reload' }, store('locked'), up, reload);
		expect(reload).toHaveBeenCalledOnce();
	});
});

describe('the settings window', () => {
	it('navigates, closes on reload and closes when the vault is no longer unlocked', async () => {
		const s = new AppStore();
		const navigate = vi.fn();
		const close = vi.fn();
		await registerSettingsWindowListeners(navigate, s, close);
		expect(close).not.toHaveBeenCalled();
		ipc.fire('settings-navigate', 'security');
		expect(navigate).toHaveBeenCalledWith('security');
		s.setView('unlocked');
		expect(close).not.toHaveBeenCalled();
		ipc.fire(WINDOW_SYNC_EVENT, { source: 'vault', message: { kind: 'reload' } });
		expect(close).toHaveBeenCalledTimes(1);
		ipc.fire('auto-lock');
		s.applyLocked();
		expect(close).toHaveBeenCalledTimes(2);
	});
});

describe('preference changes', () => {
	it('a language change is stored and reaches the other window', async () => {
		ipc.handle('set_setting', () => null);
		locale.set('zh');
		await changeLanguage('en-GB');
		expect(get(locale)).toBe('en');
		expect(ipc.callsOf('set_setting')).toEqual([{ key: 'locale', value: 'en' }]);
		expect(ipc.callsOf('shell:emit').at(-1)).toEqual({
			event: 'corvane-window-sync',
			payload: { source: windowId, message: { kind: 'preference', key: 'locale', value: 'en' } }
		});
	});

	it('an unknown language changes nothing and is not sent', async () => {
		await changeLanguage('fr');
		expect(ipc.calls).toEqual([]);
	});

	it('a theme change is stored and sent', async () => {
		ipc.handle('set_setting', () => null);
		await changeTheme('light');
		expect(ipc.callsOf('set_setting')).toEqual([{ key: 'theme', value: 'light' }]);
		expect(get(theme)).toBe('light');
		expect(ipc.callsOf('shell:emit')).toHaveLength(1);
	});
});
