// A message a screen shows: a text key (translated when shown, so it follows a language
// change) or a text that came from elsewhere, such as an error's own message.

import { derived } from 'svelte/store';
import { locale, translateIn, type Locale, type Params } from '$lib/i18n';

export type Message = { key: string; params?: Params } | { text: string };

export function messageText(lang: Locale, message: Message): string {
	return 'key' in message ? translateIn(lang, message.key, message.params) : message.text;
}

/** The reactive form for components: `$say(message)`. */
export const say = derived(locale, (lang) => (message: Message | null) => (message === null ? '' : messageText(lang, message)));
