// Sorting and grouping of the filtered list, and the rows of the virtual list made from it.

import type { ItemSummary } from '$lib/commands';
import type { ItemSort } from '$lib/storage';

export type GroupKey = 'today' | 'this_week' | 'earlier' | 'name' | 'created';

export interface ItemGroup {
	key: GroupKey;
	items: ItemSummary[];
}

function time(text: string | null | undefined): number {
	if (!text) return Number.NaN;
	return Date.parse(text);
}

/** Local midnight of the day of `now`, moved by `days` days. */
function midnight(now: Date, days = 0): number {
	return new Date(now.getFullYear(), now.getMonth(), now.getDate() + days).getTime();
}

/**
 * "updated" keeps the filtered order and splits it into Today (since local midnight), This
 * Week (since midnight six days earlier) and Earlier; "name" and "created" sort into one group.
 */
export function groupItems(items: ItemSummary[], sort: ItemSort, now: Date, collator: Intl.Collator): ItemGroup[] {
	if (sort === 'name') {
		const sorted = [...items].sort((a, b) => collator.compare(a.name ?? '', b.name ?? ''));
		return sorted.length ? [{ key: 'name', items: sorted }] : [];
	}
	if (sort === 'created') {
		const sorted = [...items].sort((a, b) => {
			const ta = time(a.created_at);
			const tb = time(b.created_at);
			const va = !Number.isNaN(ta);
			const vb = !Number.isNaN(tb);
			if (va !== vb) return va ? -1 : 1;
			if (va && vb && ta !== tb) return tb - ta;
			const byName = collator.compare(a.name ?? '', b.name ?? '');
			if (byName !== 0) return byName;
			return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
		});
		return sorted.length ? [{ key: 'created', items: sorted }] : [];
	}
	const today = midnight(now);
	const week = midnight(now, -6);
	const groups: Record<'today' | 'this_week' | 'earlier', ItemSummary[]> = { today: [], this_week: [], earlier: [] };
	for (const item of items) {
		const t = time(item.updated_at);
		if (t >= today) groups.today.push(item);
		else if (t >= week) groups.this_week.push(item);
		else groups.earlier.push(item);
	}
	return (['today', 'this_week', 'earlier'] as const).filter((k) => groups[k].length > 0).map((key) => ({ key, items: groups[key] }));
}

export const GROUP_KEYS: Record<GroupKey, string> = {
	today: 'item_list.today',
	this_week: 'item_list.this_week',
	earlier: 'item_list.earlier',
	name: 'item_list.sort_name',
	created: 'item_list.sort_created'
};

export type ListRow = { kind: 'header'; key: GroupKey } | { kind: 'item'; item: ItemSummary; index: number };

/** Headers and items in display order; `index` is the item's place in the flat item order. */
export function listRows(groups: ItemGroup[]): ListRow[] {
	const rows: ListRow[] = [];
	let index = 0;
	for (const g of groups) {
		rows.push({ kind: 'header', key: g.key });
		for (const item of g.items) rows.push({ kind: 'item', item, index: index++ });
	}
	return rows;
}
