// Theme of the page: "light", "dark" or "system", which follows the desktop's colour scheme
// and changes with it.

import { get, writable } from 'svelte/store';
import { invoke } from '$lib/ipc';

export type Theme = 'light' | 'dark' | 'system';

export const theme = writable<Theme>('system');

export function normalizeTheme(value: unknown): Theme {
	return value === 'light' || value === 'dark' ? value : 'system';
}

let media: MediaQueryList | null = null;

function prefersDark(): boolean {
	return media?.matches ?? false;
}

function paint(): void {
	if (typeof document === 'undefined') return;
	const current = get(theme);
	const dark = current === 'dark' || (current === 'system' && prefersDark());
	const root = document.documentElement;
	root.classList.toggle('dark', dark);
	root.classList.toggle('light', !dark);
}

export function applyTheme(value: unknown): void {
	theme.set(normalizeTheme(value));
	paint();
}

/** Reads the setting and keeps the page in step with the system and the window focus. */
export async function initTheme(): Promise<void> {
	if (typeof window !== 'undefined' && !media && typeof window.matchMedia === 'function') {
		media = window.matchMedia('(prefers-color-scheme: dark)');
		media.addEventListener?.('change', paint);
		const inactive = (on: boolean) => document.body.classList.toggle('window-inactive', on);
		window.addEventListener('blur', () => inactive(true));
		window.addEventListener('focus', () => inactive(false));
		if (typeof document.hasFocus === 'function') inactive(!document.hasFocus());
	}
	paint();
	await loadThemeSetting();
}

/**
 * Applies the stored setting. Settings are readable only while the vault is unlocked, so the
 * windows read it again whenever the vault opens; until then the system scheme applies.
 */
export async function loadThemeSetting(): Promise<void> {
	try {
		applyTheme(await invoke('get_setting', { key: 'theme' }));
	} catch {
		applyTheme('system');
	}
}
