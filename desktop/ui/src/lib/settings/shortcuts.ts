// The shortcuts section: whether the two system-wide combinations could be registered, and the
// in-app ones, written as this platform's keyboard has them.

import { writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/ipc';

export type RegisteredState = 'checking' | 'active' | 'unavailable';
export type ShortcutStatusState = { status: 'checking' } | { status: 'failed' } | { status: 'ready'; show: boolean; lock: boolean };

export const GLOBAL_SHORTCUTS = [
	{ keys: 'Ctrl+Alt+Super+U', label: 'settings.global_show', which: 'show' },
	{ keys: 'Ctrl+Alt+Super+L', label: 'settings.global_lock', which: 'lock' }
] as const;

export const IN_APP_SHORTCUTS = [
	{ keys: 'Ctrl+K', label: 'settings.quick_search' },
	{ keys: 'Ctrl+N', label: 'settings.new_item' },
	{ keys: 'Ctrl+E', label: 'settings.edit_item' },
	{ keys: 'Ctrl+F', label: 'settings.focus_search' },
	{ keys: 'Ctrl+L', label: 'settings.lock_vault', lock: true },
	{ keys: 'Ctrl+G', label: 'settings.generate_password' },
	{ keys: 'Ctrl+Shift+C', label: 'settings.copy_password' },
	{ keys: 'Ctrl+,', label: 'settings.settings' },
	{ keys: 'Ctrl+Shift+D', label: 'sidebar.trash' }
] as const;

export function registeredKey(state: ShortcutStatusState, which: 'show' | 'lock'): string {
	if (state.status === 'checking') return 'settings.shortcuts_checking';
	if (state.status === 'failed') return 'settings.shortcuts_status_failed';
	return state[which] ? 'settings.shortcuts_active' : 'settings.shortcuts_unavailable';
}

export class ShortcutStatus {
	private readonly current = writable<ShortcutStatusState>({ status: 'checking' });
	readonly state: Readable<ShortcutStatusState> = { subscribe: this.current.subscribe };

	async load(): Promise<void> {
		this.current.set({ status: 'checking' });
		try {
			const s = await invoke('get_global_shortcut_status');
			this.current.set({ status: 'ready', show: s?.show_registered === true, lock: s?.lock_registered === true });
		} catch {
			this.current.set({ status: 'failed' });
		}
	}
}
