// The content-security policy of the pages, shared by the build and its checks.
import { createHash } from 'node:crypto';
import { csp } from '../svelte.config.js';

const KEYWORDS = new Set(['self', 'none', 'unsafe-inline', 'unsafe-hashes', 'unsafe-eval', 'strict-dynamic']);

function source(value) {
	return KEYWORDS.has(value) ? `'${value}'` : value;
}

/** The inline scripts of a page, in order. */
export function inlineScripts(html) {
	return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

export function scriptHash(code) {
	return `'sha256-${createHash('sha256').update(code, 'utf8').digest('base64')}'`;
}

/** The policy for a page: the hashes of its inline scripts join script-src. */
export function policyFor(html) {
	const parts = [];
	for (const [name, values] of Object.entries(csp)) {
		let list = values.map(source);
		if (name === 'script-src') {
			if (html === null) continue;
			list = [...list, ...inlineScripts(html).map(scriptHash)];
		}
		parts.push(`${name} ${list.join(' ')}`);
	}
	return parts.join('; ');
}
