// The coloured letter avatar of an item without a site icon.

import { shownText } from '$lib/text/shown';

export const AVATAR_COLOURS = 10;

/** The name's first character as shown, upper-cased; "?" for an empty name. */
export function avatarLetter(name: string): string {
	const first = Array.from(shownText(name).trim())[0];
	return first === undefined ? '?' : first.toUpperCase();
}

/** One of ten colours: hash = hash × 31 + each UTF-16 code unit, as a signed 32-bit integer. */
export function avatarColour(name: string): number {
	let hash = 0;
	for (let i = 0; i < name.length; i++) hash = (hash * 31 + name.charCodeAt(i)) | 0;
	return Math.abs(hash) % AVATAR_COLOURS;
}
