// The list the window shows, derived from the snapshot and the navigation: the items of the
// category, filtered and scored, sorted and grouped, as rows for the virtual list.

import { derived, type Readable } from 'svelte/store';
import type { ItemSummary } from '$lib/commands';
import { locale } from '$lib/i18n';
import { app } from '$lib/stores/app';
import { filterItems } from './filter';
import { groupItems, listRows, type ItemGroup, type ListRow } from './grouping';
import { isTool, itemsInCategory } from './navigation';
import { collator } from './texts';
import { vaultWindow } from './window';

export interface ListView {
	/** The items of the category before filtering. */
	inCategory: ItemSummary[];
	groups: ItemGroup[];
	rows: ListRow[];
	/** The ids in display order, for selection and the keyboard. */
	order: string[];
	query: string;
	tool: boolean;
}

// Recomputed on the minute as well, so "Today" moves on at midnight.
const minute = { subscribe: (run: (now: number) => void) => {
	run(Date.now());
	const id = setInterval(() => run(Date.now()), 60_000);
	return () => clearInterval(id);
} };

export const listView: Readable<ListView> = derived([app.state, vaultWindow, locale, minute], ([s, w, lang, now]) => {
	const inCategory = itemsInCategory(s.items, s.folders, s);
	const filtered = filterItems(inCategory, s.searchQuery);
	const groups = groupItems(filtered, w.sort, new Date(now), collator(lang));
	const rows = listRows(groups);
	const order = rows.flatMap((r) => (r.kind === 'item' ? [r.item.id] : []));
	return { inCategory, groups, rows, order, query: s.searchQuery, tool: isTool(s.activeCategory) };
});
