// Preference changes made in one window that the other window follows at once.

import { get } from 'svelte/store';
import { invoke } from '$lib/ipc';
import { locale, normalizeLocale, saveLanguage, setLanguage } from '$lib/i18n';
import { applyTheme, normalizeTheme } from '$lib/theme';
import { broadcast } from '$lib/window_sync';

/** Switches the language, stores it with the vault and tells the other window. */
export async function changeLanguage(value: string): Promise<void> {
	if (normalizeLocale(value) === null) return;
	setLanguage(value);
	await saveLanguage();
	await broadcast({ kind: 'preference', key: 'locale', value: get(locale) });
}

/** Applies and stores the theme and tells the other window. */
export async function changeTheme(value: string): Promise<void> {
	const theme = normalizeTheme(value);
	applyTheme(theme);
	await invoke('set_setting', { key: 'theme', value: theme }).catch(() => {});
	await broadcast({ kind: 'preference', key: 'theme', value: theme });
}
