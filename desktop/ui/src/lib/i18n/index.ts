// Language choice and text lookup. Texts are looked up by key in the dictionary of the
// current language; there is deliberately no fall-back to the other language, so a missing
// text shows as its key and is noticed.

import { derived, get, writable } from 'svelte/store';
import { invoke } from '$lib/ipc';
import { readRaw, STORAGE_KEYS, writeRaw } from '$lib/storage';
import { shownInSentence } from '$lib/text/shown';
import { en } from './en';
import { zh } from './zh';

export type Locale = 'en' | 'zh';

export const dictionaries: Record<Locale, Record<string, string>> = { en, zh };

/** Maps any language tag to one of ours, or null when it is neither English nor Chinese. */
export function normalizeLocale(value: unknown): Locale | null {
	if (typeof value !== 'string') return null;
	const tag = value.toLowerCase().replace('_', '-');
	if (tag === 'zh' || tag.startsWith('zh-')) return 'zh';
	if (tag === 'en' || tag.startsWith('en-')) return 'en';
	return null;
}

// Chinese until the start-up choice has run.
export const locale = writable<Locale>('zh');

export function dateLocale(lang: Locale = get(locale)): string {
	return lang === 'zh' ? 'zh-CN' : 'en-US';
}

export type Params = Record<string, string | number>;

const pluralRules = new Map<Locale, Intl.PluralRules>();

/** The text of `key`, or of its "_one" form where the language's rule calls {count} singular. */
function pluralized(lang: Locale, key: string, params?: Params): string | undefined {
	const count = params?.count;
	if (typeof count === 'number') {
		let rules = pluralRules.get(lang);
		if (rules === undefined) {
			rules = new Intl.PluralRules(lang === 'zh' ? 'zh-CN' : 'en-US');
			pluralRules.set(lang, rules);
		}
		const one = rules.select(count) === 'one' ? dictionaries[lang][`${key}_one`] : undefined;
		if (one !== undefined) return one;
	}
	return dictionaries[lang][key];
}

export function translateIn(lang: Locale, key: string, params?: Params): string {
	let value = pluralized(lang, key, params) ?? key;
	if (params) {
		for (const [name, replacement] of Object.entries(params)) {
			// A name put into a sentence can hold any pasted text: shown safely (text/shown.ts).
			value = value.split(`{${name}}`).join(typeof replacement === 'string' ? shownInSentence(replacement) : String(replacement));
		}
	}
	return value;
}

export function translate(key: string, params?: Params): string {
	return translateIn(get(locale), key, params);
}

/** The reactive form for components: `$t('lock.title')`. */
export const t = derived(locale, (lang) => (key: string, params?: Params) => translateIn(lang, key, params));

// Counts explicit language changes, so a slow read of the vault setting cannot undo one.
let changes = 0;

function apply(lang: Locale): void {
	locale.set(lang);
	if (typeof document !== 'undefined') document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
}

function tellNativeMenus(lang: Locale): void {
	invoke('update_native_language', { locale: lang }).catch(() => {});
}

/** Switches the language at once; an unknown value does nothing. */
export function setLanguage(value: unknown): void {
	const lang = normalizeLocale(value);
	if (lang === null) return;
	changes += 1;
	apply(lang);
	tellNativeMenus(lang);
	writeRaw(STORAGE_KEYS.locale, lang);
}

/** Stores the current language as the vault setting. */
export async function saveLanguage(): Promise<void> {
	try {
		await invoke('set_setting', { key: 'locale', value: get(locale) });
	} catch {
		// The web-storage choice still holds on this device.
	}
}

/** Chooses the window's language at start-up: web storage, then the system, then Chinese. */
export async function initLanguage(systemLanguage: string | undefined = globalThis.navigator?.language): Promise<void> {
	const lang = normalizeLocale(readRaw(STORAGE_KEYS.locale)) ?? normalizeLocale(systemLanguage) ?? 'zh';
	apply(lang);
	tellNativeMenus(lang);
	const seen = changes;
	let stored: unknown;
	try {
		stored = await invoke('get_setting', { key: 'locale' });
	} catch {
		// Readable only while unlocked; the web-storage choice stays.
		return;
	}
	if (normalizeLocale(stored) !== null && changes === seen) setLanguage(stored);
}
