// Site icons of the list and the detail, asked for once per domain while a list lives; the
// cache behind the command keeps them for days, this one only avoids asking twice. Drawing a
// row is not the person's activity (a row may appear because a sync brought its item), so the
// asks are background calls.

import { invokeBackground } from '$lib/ipc';

export type IconCache = Map<string, Promise<string | null>>;

export function newIconCache(): IconCache {
	return new Map();
}

/** The host without its leading "www." label. */
export function iconDomain(website: string): string {
	return website.trim().toLowerCase().replace(/^www\./, '');
}

/** The host of a URL text, or null when it has none. */
export function hostOf(value: string): string | null {
	const v = value.trim();
	if (!v) return null;
	try {
		const url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(v) ? v : `https://${v}`);
		return url.hostname || null;
	} catch {
		return null;
	}
}

const IMAGE_TYPE = /^image\/[a-z0-9.+-]+$/;
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

/** The icon as a data URL, or null when the domain has none (or icons are off). */
export function siteIcon(cache: IconCache, domain: string): Promise<string | null> {
	let icon = cache.get(domain);
	if (!icon) {
		icon = invokeBackground('get_favicon', { domain }).then(
			(answer) => {
				if (!answer || typeof answer.data_base64 !== 'string' || !answer.data_base64) return null;
				const type = typeof answer.content_type === 'string' ? answer.content_type.toLowerCase() : '';
				// A malformed answer shows the letter avatar instead of a broken image.
				if (!IMAGE_TYPE.test(type) || !BASE64.test(answer.data_base64)) return null;
				return `data:${type};base64,${answer.data_base64}`;
			},
			() => null
		);
		cache.set(domain, icon);
	}
	return icon;
}
