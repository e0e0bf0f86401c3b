// The formats the account-entry screens check before any command is called: e-mail, Secret
// Key, Recovery Code, the Emergency Kit link and the password-reset link.

import { normalizeEmail, parseDeepLink } from '$lib/deep_link';

export { normalizeEmail };

const BASE32 = /^[A-Z2-7]+$/;

/** The typed Secret Key reduced to its letters and digits, upper-cased. */
export function cleanSecretKey(text: string): string {
	return text.replace(/[^A-Za-z0-9]/g, '').toUpperCase();
}

/** "A3" followed by the 26 base32 characters of the 16-byte key. */
export function isValidSecretKey(text: string): boolean {
	const clean = cleanSecretKey(text);
	return clean.length === 28 && clean.startsWith('A3') && BASE32.test(clean.slice(2));
}

// Digits a Secret Key never holds, and the letter each is most often mistaken for.
const LOOKALIKES: Record<string, string> = { '0': 'O', '1': 'I', '8': 'B' };

export type SecretKeyHint = { char: string; likely: string | null };

/**
 * The first character of a typed Secret Key that no Secret Key holds (0, 1, 8, 9, or a letter
 * outside A to Z such as a Cyrillic О), with the letter it probably is; null when every
 * character can be one. Lower case is fine (it is read as upper case), and so is anything the
 * key's reading passes over (spaces, hyphens), as is the "3" of the "A3" it starts with.
 */
export function secretKeyHint(text: string): SecretKeyHint | null {
	let body = text.trim();
	if (/^a3/i.test(body)) body = body.slice(2);
	for (const char of body) {
		if (!/[\p{L}\p{N}]/u.test(char) || /^[A-Za-z2-7]$/.test(char)) continue;
		return { char, likely: LOOKALIKES[char] ?? null };
	}
	return null;
}

/**
 * The display form of a valid Secret Key: "A3-" and the 26 characters in groups of six (the
 * last of two). The backend stores what it is sent in the keychain, so it is sent this way.
 */
export function secretKeyDisplay(text: string): string | null {
	if (!isValidSecretKey(text)) return null;
	const body = cleanSecretKey(text).slice(2);
	return ['A3', ...(body.match(/.{1,6}/g) as string[])].join('-');
}

/**
 * The typed Recovery Code: trimmed, upper-cased and without hyphens; 26 base32 characters are
 * regrouped as six groups of four and one of two. Anything else is given back as cleaned.
 */
export function normalizeRecoveryCode(text: string): string {
	const clean = text.trim().toUpperCase().replace(/-/g, '');
	if (clean.length !== 26 || !BASE32.test(clean)) return clean;
	return (clean.match(/.{1,4}/g) as string[]).join('-');
}

export function isValidRecoveryCode(text: string): boolean {
	return /^(?:[A-Z2-7]{4}-){6}[A-Z2-7]{2}$/.test(text);
}

/** An Emergency Kit link: "corvane://restore" with a valid e-mail and a valid Secret Key. */
export function parseKitLink(text: string): { email: string; secretKey: string } | null {
	const link = parseDeepLink(text.trim());
	if (link === null || link.kind !== 'restore') return null;
	const secretKey = secretKeyDisplay(link.secretKey);
	return secretKey === null ? null : { email: link.email, secretKey };
}

export type ResetInput = { token: string; email: string } | { error: 'paste_invalid' | 'paste_email_required' };

// A bare token is one piece of URL-safe text.
const BARE_TOKEN = /^[A-Za-z0-9._~+-]+$/;

/**
 * What the user pasted on the reset screen: the https link of the reset e-mail, a
 * "corvane://reset-password" link, the bare query text of either, or the bare token (then
 * with the e-mail already known). Without a usable e-mail the answer is "paste_email_required";
 * with one, a text that holds no usable token is "paste_invalid".
 */
export function parseResetInput(text: string, knownEmail: string | null): ResetInput {
	const input = text.trim();
	let token: string | null = null;
	let linkEmail: string | null = null;
	const query = resetQuery(input);
	if (query !== null) {
		token = query.get('token')?.trim() || null;
		linkEmail = normalizeEmail(query.get('email'));
	} else if (BARE_TOKEN.test(input)) {
		token = input;
	}
	const email = linkEmail ?? normalizeEmail(knownEmail);
	if (email === null) return { error: 'paste_email_required' };
	return token === null ? { error: 'paste_invalid' } : { token, email };
}

function resetQuery(input: string): URLSearchParams | null {
	if (/^[a-z][a-z0-9+.-]*:/i.test(input)) {
		let url: URL;
		try {
			url = new URL(input);
		} catch {
			return null;
		}
		if (url.protocol === 'https:') return url.searchParams;
		if (url.protocol === 'corvane:' && url.hostname === 'reset-password') return url.searchParams;
		return null;
	}
	if (!input.includes('=')) return null;
	return new URLSearchParams(input.startsWith('?') ? input.slice(1) : input);
}
