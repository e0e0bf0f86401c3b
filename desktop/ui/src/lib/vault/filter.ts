// The list filter and the quick search. Query and item texts are compared in a normalised
// form (decomposed, combining marks removed, lower case, trimmed), so "cafe" finds "Café";
// names in Chinese are also found by their pinyin. The search text of an item is made once
// per summary object, so a keystroke only compares texts.

import { pinyin } from 'pinyin-pro';
import type { ItemSummary } from '$lib/commands';

const COMBINING = /\p{M}/gu;
const HAN = /\p{Script=Han}/u;

export function normalize(text: string): string {
	return text.normalize('NFD').replace(COMBINING, '').toLowerCase().trim();
}

/** The query's words, normalised; an empty list for a blank query. */
export function queryWords(query: string): string[] {
	return normalize(query)
		.split(/\s+/)
		.filter((w) => w.length > 0);
}

export const PINYIN_CACHE_LIMIT = 10_000;

// Least recently used first: a Map keeps insertion order, and a hit is moved to the end.
const pinyinCache = new Map<string, string>();

/**
 * The pinyin of a name in three forms, joined by spaces: syllables separated by spaces, run
 * together, and the run-together initials. Empty for a name without Chinese characters.
 */
export function pinyinForms(name: string): string {
	if (!HAN.test(name)) return '';
	const hit = pinyinCache.get(name);
	if (hit !== undefined) {
		pinyinCache.delete(name);
		pinyinCache.set(name, hit);
		return hit;
	}
	const parts = pinyin(name, { toneType: 'none', type: 'array', nonZh: 'consecutive' })
		.flatMap((p) => p.split(/\s+/))
		.map((p) => p.toLowerCase())
		.filter((p) => p.length > 0);
	const forms = `${parts.join(' ')} ${parts.join('')} ${parts.map((p) => p[0]).join('')}`;
	pinyinCache.set(name, forms);
	if (pinyinCache.size > PINYIN_CACHE_LIMIT) {
		const oldest = pinyinCache.keys().next().value as string;
		pinyinCache.delete(oldest);
	}
	return forms;
}

/** Drops the pinyin alone; the lock uses `clearSearchCache`. */
export function clearPinyinCache(): void {
	pinyinCache.clear();
}

export function pinyinCacheSize(): number {
	return pinyinCache.size;
}

interface Prepared {
	/** What the texts were made from; a reloaded summary with the same content reuses them. */
	source: string;
	name: string;
	text: string;
}

// By summary object for the keystrokes; by id across snapshot reloads, which bring new objects.
let byObject = new WeakMap<ItemSummary, Prepared>();
const byId = new Map<string, Prepared>();

function sourceOf(item: ItemSummary): string {
	return [item.name ?? '', item.subtitle ?? '', item.item_type ?? '', (item.tags ?? []).join('\u0001'), item.website ?? ''].join('\u0000');
}

function prepare(item: ItemSummary): Prepared {
	let p = byObject.get(item);
	if (p !== undefined) return p;
	const source = sourceOf(item);
	p = byId.get(item.id);
	if (p === undefined || p.source !== source) {
		const name = item.name ?? '';
		// The website too, as the vault's own search text holds it: "example" finds bank.example.com.
		const pieces = [name, item.subtitle ?? '', item.item_type ?? '', (item.tags ?? []).join(' '), item.website ?? '', pinyinForms(name)];
		p = { source, name: normalize(name), text: normalize(pieces.join(' ')) };
		byId.set(item.id, p);
	}
	byObject.set(item, p);
	return p;
}

export const WARM_CHUNK = 500;

/**
 * Makes the search texts of a new snapshot ahead of the first keystroke, a chunk per task so
 * the window stays responsive; texts of items no longer in the vault are dropped. Gives a
 * function that stops the work.
 */
export function warmSearch(items: ItemSummary[], schedule: (run: () => void) => void = (run) => setTimeout(run, 0)): () => void {
	let stopped = false;
	const ids = new Set(items.map((i) => i.id));
	for (const id of byId.keys()) if (!ids.has(id)) byId.delete(id);
	let at = 0;
	const step = () => {
		if (stopped) return;
		const end = Math.min(items.length, at + WARM_CHUNK);
		for (; at < end; at++) prepare(items[at]);
		if (at < items.length) schedule(step);
	};
	schedule(step);
	return () => {
		stopped = true;
	};
}

/** Everything the search keeps of the vault (texts and pinyin) goes with the lock. */
export function clearSearchCache(): void {
	byObject = new WeakMap();
	byId.clear();
	pinyinCache.clear();
}

/** The score of one item for the query's words, or -1 when a word does not occur. */
export function scoreItem(item: ItemSummary, words: string[]): number {
	const p = prepare(item);
	let score = 0;
	for (const word of words) {
		if (!p.text.includes(word)) return -1;
		score += 1;
		if (p.name.startsWith(word)) score += 5;
		else if (p.name.includes(word)) score += 2;
	}
	return score;
}

export interface Scored {
	item: ItemSummary;
	score: number;
}

/** The items matching every word, highest score first; equal scores keep their order. */
export function filterScored(items: ItemSummary[], query: string): Scored[] {
	const words = queryWords(query);
	const out: Scored[] = [];
	if (words.length === 0) {
		for (const item of items) out.push({ item, score: 0 });
		return out;
	}
	for (const item of items) {
		const score = scoreItem(item, words);
		if (score >= 0) out.push({ item, score });
	}
	// Array.prototype.sort is stable, so equal scores keep the list's order.
	out.sort((a, b) => b.score - a.score);
	return out;
}

export function filterItems(items: ItemSummary[], query: string): ItemSummary[] {
	return filterScored(items, query).map((s) => s.item);
}

export const QUICK_SEARCH_LIMIT = 20;

/**
 * The quick search over all items: with a query the items scoring above 0 by score, then by
 * how recently they were selected, then by name; without one the recently selected first.
 */
export function quickSearch(items: ItemSummary[], query: string, recentIds: string[], collator: Intl.Collator): ItemSummary[] {
	const recentRank = (id: string) => {
		const i = recentIds.indexOf(id);
		return i < 0 ? Number.POSITIVE_INFINITY : i;
	};
	const scored = filterScored(items, query).filter((s) => queryWords(query).length === 0 || s.score > 0);
	scored.sort((a, b) => {
		if (b.score !== a.score) return b.score - a.score;
		const ra = recentRank(a.item.id);
		const rb = recentRank(b.item.id);
		if (ra !== rb) return ra < rb ? -1 : 1;
		return collator.compare(a.item.name ?? '', b.item.name ?? '');
	});
	return scored.slice(0, QUICK_SEARCH_LIMIT).map((s) => s.item);
}

/**
 * Where the query's words occur in a name, as [start, end) ranges of the name as written,
 * merged and in order; for highlighting.
 */
export function highlightRanges(name: string, query: string): [number, number][] {
	const words = queryWords(query);
	if (words.length === 0 || !name) return [];
	// The normalised name, with the position in the original name of each of its characters.
	let norm = '';
	const origin: number[] = [];
	let index = 0;
	for (const ch of name) {
		const n = ch.normalize('NFD').replace(COMBINING, '').toLowerCase();
		for (let i = 0; i < n.length; i++) origin.push(index);
		norm += n;
		index += ch.length;
	}
	origin.push(index);
	const ranges: [number, number][] = [];
	for (const word of words) {
		let from = norm.indexOf(word);
		while (from >= 0) {
			const start = origin[from];
			const lastChar = origin[from + word.length - 1];
			// The end is after the whole original character that holds the last match.
			const end = origin.slice(from + word.length).find((o) => o > lastChar) ?? index;
			ranges.push([start, end]);
			from = norm.indexOf(word, from + word.length);
		}
	}
	ranges.sort((a, b) => a[0] - b[0]);
	const merged: [number, number][] = [];
	for (const r of ranges) {
		const last = merged.at(-1);
		if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
		else merged.push([r[0], r[1]]);
	}
	return merged;
}

/** A name split into plain and highlighted pieces. */
export function highlightPieces(name: string, query: string): { text: string; mark: boolean }[] {
	const pieces: { text: string; mark: boolean }[] = [];
	let at = 0;
	for (const [start, end] of highlightRanges(name, query)) {
		if (start > at) pieces.push({ text: name.slice(at, start), mark: false });
		pieces.push({ text: name.slice(start, end), mark: true });
		at = end;
	}
	if (at < name.length) pieces.push({ text: name.slice(at), mark: false });
	return pieces;
}
