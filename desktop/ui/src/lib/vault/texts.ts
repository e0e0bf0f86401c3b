// Small text helpers shared by the vault window's screens.

import { get } from 'svelte/store';
import { dateLocale, locale, type Locale } from '$lib/i18n';

/** Two sentences of a notice, punctuated as the current language writes them. */
export function sentences(first: string, second: string, lang: Locale = get(locale)): string {
	const a = first.replace(/[.。!！]$/, '');
	return lang === 'zh' ? `${a}。${second}` : `${a}. ${second}`;
}

const collators = new Map<string, Intl.Collator>();

/** The collator of the current language, for sorting names. */
export function collator(lang: Locale = get(locale)): Intl.Collator {
	const tag = dateLocale(lang);
	let c = collators.get(tag);
	if (!c) {
		c = new Intl.Collator(tag, { sensitivity: 'base', numeric: true });
		collators.set(tag, c);
	}
	return c;
}
