import { describe, expect, it } from 'vitest';
import type { Folder, ItemSummary } from '$lib/commands';
import { avatarColour, avatarLetter } from '$lib/vault/avatar';
import {
	clearSearchCache,
	filterItems,
	filterScored,
	highlightPieces,
	normalize,
	PINYIN_CACHE_LIMIT,
	pinyinCacheSize,
	pinyinForms,
	quickSearch,
	scoreItem,
	WARM_CHUNK,
	warmSearch
} from '$lib/vault/filter';
import { groupItems, listRows } from '$lib/vault/grouping';
import { displayFieldLabel, displaySectionLabel, kindFromDisplay } from '$lib/vault/kinds';
import { categoryContext, filterTree, folderTree, itemsInCategory, parentChoices, visibleNodes } from '$lib/vault/navigation';
import { click, emptySelection, leaveMode, move, prune, selectAll, shownItem } from '$lib/vault/selection';
import { layout, visibleRange, scrollToRow } from '$lib/vault/virtual';

const collator = new Intl.Collator('en-US', { sensitivity: 'base', numeric: true });
let n = 0;
function item(name: string, extra: Partial<ItemSummary> = {}): ItemSummary {
	return { id: `id-${++n}`, name, item_type: 'Login', tags: [], ...extra };
}

describe('the list filter', () => {
	it('scores "git hub" against GitHub as 9: a prefix word and a contained word', () => {
		expect(scoreItem(item('GitHub'), ['git', 'hub'])).toBe(9);
	});

	it('drops an item when one word is missing and orders by score, keeping ties in list order', () => {
		const a = item('Hub of git things'); // git contained (3), hub prefix (6)
		const b = item('GitHub'); // 6 + 3
		const c = item('Gitea', { subtitle: 'hub mirror' }); // git prefix (6), hub only in subtitle (1)
		const d = item('Bank');
		const scored = filterScored([a, b, c, d], '  git   hub ');
		expect(scored.map((s) => [s.item.name, s.score])).toEqual([
			['Hub of git things', 9],
			['GitHub', 9],
			['Gitea', 7]
		]);
	});

	it('compares without accents and case, and finds tags and the kind', () => {
		const cafe = item('Café Crème', { tags: ['Work'], item_type: 'Secure Note' });
		expect(normalize('  Crème ')).toBe('creme');
		for (const q of ['cafe', 'CREME', 'work', 'secure note']) expect(filterItems([cafe], q), q).toEqual([cafe]);
		expect(filterItems([cafe], 'home')).toEqual([]);
	});

	it('finds an item by any part of its website, in the list filter and the quick search', () => {
		const bank = item('Bank', { website: 'bank.example.com' });
		const other = item('Mail', { website: 'mail.test' });
		for (const q of ['example', 'bank.example.com', 'EXAMPLE.COM', 'ample']) {
			expect(filterItems([other, bank], q), q).toEqual([bank]);
			expect(quickSearch([other, bank], q, [], collator), q).toEqual([bank]);
		}
		// A reloaded summary whose website changed is searched by the new one.
		const moved = { ...bank, website: 'bank.example.org' };
		expect(filterItems([moved], 'example.com')).toEqual([]);
		expect(filterItems([moved], 'example.org')).toEqual([moved]);
	});

	it('finds a Chinese name by its pinyin with spaces, run together and as initials', () => {
		const bank = item('招商银行');
		const forms = pinyinForms('招商银行');
		expect(forms).toBe('zhao shang yin hang zhaoshangyinhang zsyh');
		for (const q of ['yin hang', 'zhaoshang', 'zsyh', '银行']) expect(filterItems([bank], q), q).toEqual([bank]);
		// Pinyin counts for the search text only, not for the name bonus.
		expect(scoreItem(bank, ['zsyh'])).toBe(1);
		expect(pinyinForms('GitHub')).toBe('');
	});

	it('keeps at most 10000 names of pinyin and empties the cache at lock', () => {
		clearSearchCache();
		for (let i = 0; i < PINYIN_CACHE_LIMIT + 5; i++) pinyinForms(`银行${i}`);
		expect(pinyinCacheSize()).toBe(PINYIN_CACHE_LIMIT);
		clearSearchCache();
		expect(pinyinCacheSize()).toBe(0);
	});

	it('makes the texts of a reloaded summary again when its content changed', () => {
		const before = item('Alpha', { tags: ['old'] });
		expect(filterItems([before], 'alpha old')).toEqual([before]);
		const renamed = { ...before, name: 'Beta' };
		const retagged = { ...before, tags: ['new'] };
		expect(filterItems([renamed], 'alpha')).toEqual([]);
		expect(filterItems([renamed], 'beta old')).toEqual([renamed]);
		expect(filterItems([retagged], 'old')).toEqual([]);
	});

	it('makes a new snapshot\'s texts ahead, a chunk per task, and can be stopped', () => {
		const items = Array.from({ length: WARM_CHUNK * 2 + 1 }, (_, i) => item(`Item ${i}`));
		const tasks: (() => void)[] = [];
		const stop = warmSearch(items, (run) => tasks.push(run));
		tasks.shift()!();
		tasks.shift()!();
		expect(tasks).toHaveLength(1);
		stop();
		tasks.shift()!();
		expect(tasks).toHaveLength(0);
	});

	it('marks the filter words in the name as written', () => {
		expect(highlightPieces('My GitHub', 'git hub')).toEqual([
			{ text: 'My ', mark: false },
			{ text: 'GitHub', mark: true }
		]);
		expect(highlightPieces('Café', 'fe')).toEqual([
			{ text: 'Ca', mark: false },
			{ text: 'fé', mark: true }
		]);
	});
});

describe('the quick search', () => {
	const alpha = item('Alpha mail');
	const beta = item('Beta mail');
	const gamma = item('Gamma');
	const all = [gamma, beta, alpha];

	it('without a query lists the recently selected first, then by name', () => {
		expect(quickSearch(all, '', [beta.id], collator).map((i) => i.name)).toEqual(['Beta mail', 'Alpha mail', 'Gamma']);
	});

	it('with a query orders by score, then recency, then name, at most 20', () => {
		expect(quickSearch(all, 'mail', [beta.id], collator).map((i) => i.name)).toEqual(['Beta mail', 'Alpha mail']);
		const many = Array.from({ length: 30 }, (_, i) => item(`Mail ${i}`));
		expect(quickSearch(many, 'mail', [], collator)).toHaveLength(20);
	});
});

describe('sorting and grouping', () => {
	// A fixed local time: Wednesday 10 June 2026, 15:00.
	const now = new Date(2026, 5, 10, 15, 0, 0);
	const at = (days: number, hours = 12) => new Date(2026, 5, 10 - days, hours).toISOString();

	it('groups by day in the order of the filtered list', () => {
		const items = [
			item('today', { updated_at: at(0, 0) }),
			item('yesterday', { updated_at: at(1) }),
			item('six days', { updated_at: at(6, 0) }),
			item('seven days', { updated_at: at(7, 23) }),
			item('no time', { updated_at: 'not a time' }),
			item('also today', { updated_at: at(0, 14) })
		];
		const groups = groupItems(items, 'updated', now, collator);
		expect(groups.map((g) => [g.key, g.items.map((i) => i.name)])).toEqual([
			['today', ['today', 'also today']],
			['this_week', ['yesterday', 'six days']],
			['earlier', ['seven days', 'no time']]
		]);
		expect(listRows(groups).filter((r) => r.kind === 'header')).toHaveLength(3);
	});

	it('sorts by name, and by creation time newest first with the timeless last', () => {
		const a = item('b', { created_at: at(3) });
		const b = item('a', { created_at: at(3) });
		const c = item('c', { created_at: at(1) });
		const d = item('d', { created_at: undefined });
		expect(groupItems([c, a, d, b], 'name', now, collator)[0].items.map((i) => i.name)).toEqual(['a', 'b', 'c', 'd']);
		const created = groupItems([d, a, b, c], 'created', now, collator);
		expect(created.map((g) => g.key)).toEqual(['created']);
		expect(created[0].items.map((i) => i.name)).toEqual(['c', 'a', 'b', 'd']);
	});
});

describe('avatars and kinds', () => {
	it.each([
		['', '?', 0],
		['A', 'A', 5],
		['GitHub', 'G', 9],
		['google', 'G', 5],
		['中国银行', '中', 8],
		['a very long name that overflows the hash', 'A', 7],
		['😀', '😀', 9]
	])('%j has the letter %s and colour %i', (name, letter, colour) => {
		expect(avatarLetter(name)).toBe(letter);
		expect(avatarColour(name === 'google' ? 'Google' : name)).toBe(colour);
	});

	it.each([
		['Login', 'login'],
		['Secure Note', 'secure_note'],
		['ID Card', 'id_card'],
		['API Credential', 'api_credential'],
		['SSH Key', 'ssh_key'],
		['Wireless Router', 'wireless_router']
	])('summary kind %s is %s', (display, kind) => {
		expect(kindFromDisplay(display)).toBe(kind);
	});

	it('shows known labels in the language and others as stored', () => {
		const t = (key: string, p?: Record<string, string | number>) => `${key}${p ? JSON.stringify(p) : ''}`;
		expect(displayFieldLabel('username', t)).toBe('default_field.username');
		expect(displayFieldLabel('SWIFT / BIC', t)).toBe('default_field.swift');
		expect(displayFieldLabel('Previous Password 3', t)).toBe('item_detail.previous_password{"n":"3"}');
		expect(displayFieldLabel('Recovery email', t)).toBe('Recovery email');
		expect(displaySectionLabel('password history', t)).toBe('item_detail.password_history');
		expect(displaySectionLabel('Section 2', t)).toBe('item_detail.section_number{"n":"2"}');
	});
});

describe('categories and the collection tree', () => {
	const folders: Folder[] = [
		{ id: 'w', name: 'Work', parent_id: null },
		{ id: 'b', name: 'Banking', parent_id: null },
		{ id: 'wc', name: 'Clients', parent_id: 'w' },
		{ id: 'wca', name: 'Acme', parent_id: 'wc' },
		{ id: 'x', name: 'Loop', parent_id: 'y' },
		{ id: 'y', name: 'Loop 2', parent_id: 'x' }
	];
	const items = [
		item('one', { folder_id: 'wca', favorite: true, tags: ['t'] }),
		item('two', { folder_id: 'w' }),
		item('three', { folder_id: null }),
		item('four', { folder_id: 'b', tags: ['t'] })
	];

	it('counts items of a collection and everything below it, sorted by name at every level', () => {
		const tree = folderTree(folders, items, collator);
		expect(tree.map((n) => [n.folder.name, n.count])).toEqual([
			['Banking', 1],
			['Loop', 0],
			['Work', 2]
		]);
		expect(tree[2].children[0].children[0].folder.name).toBe('Acme');
		// A stored loop is cut, not followed for ever.
		expect(visibleNodes(tree, new Set(), true).map((n) => n.folder.id).sort()).toEqual(['b', 'w', 'wc', 'wca', 'x', 'y']);
	});

	it('filters by name and keeps the ancestors of a match', () => {
		const cut = filterTree(folderTree(folders, items, collator), 'acm');
		expect(visibleNodes(cut, new Set(), true).map((n) => n.folder.name)).toEqual(['Work', 'Clients', 'Acme']);
	});

	it('selects the items of each category and names it for the filter', () => {
		const t = (key: string) => key;
		const cases: [string, string | null, string[], string][] = [
			['all', null, ['one', 'two', 'three', 'four'], 'sidebar.all_items'],
			['favorites', null, ['one'], 'sidebar.favorites'],
			['uncategorized', null, ['three'], 'collection.uncategorized'],
			['folder', 'w', ['one', 'two'], 'Work'],
			['folder', 'wca', ['one'], 'Work / Clients / Acme'],
			['tag', 't', ['one', 'four'], '#t']
		];
		for (const [activeCategory, target, names, context] of cases) {
			const nav = { activeCategory, activeFolderId: activeCategory === 'folder' ? target : null, activeTagName: activeCategory === 'tag' ? target : null };
			expect(itemsInCategory(items, folders, nav).map((i) => i.name), activeCategory).toEqual(names);
			expect(categoryContext(nav, folders, t)).toBe(context);
		}
	});

	it('offers as parents every collection but the edited one and those below it', () => {
		expect(parentChoices(folders, 'w', collator).map((c) => c.id)).toEqual(['b', 'x', 'y']);
	});
});

describe('the selection', () => {
	const order = ['a', 'b', 'c', 'd', 'e'];

	it('selects one, a range with Shift, and toggles with Cmd or in selection mode', () => {
		let s = click(emptySelection, order, 'b');
		expect(shownItem(s)).toBe('b');
		s = click(s, order, 'd', { shift: true });
		expect(s.ids).toEqual(['b', 'c', 'd']);
		expect(shownItem(s)).toBeNull();
		s = click(s, order, 'c', { toggle: true });
		expect(s.ids).toEqual(['b', 'd']);
		s = click({ ...s, mode: true }, order, 'a');
		expect(s.ids).toEqual(['b', 'd', 'a']);
		expect(leaveMode(s).ids).toEqual([]);
		expect(selectAll(emptySelection, order).ids).toEqual(order);
	});

	it('moves with the arrows, Home and End, and extends with Shift', () => {
		let s = click(emptySelection, order, 'b');
		s = move(s, order, 'down');
		expect(s.ids).toEqual(['c']);
		s = move(s, order, 'end', true);
		expect(s.ids).toEqual(['c', 'd', 'e']);
		s = move(s, order, 'home');
		expect(s.ids).toEqual(['a']);
		expect(move(s, order, 'up').ids).toEqual(['a']);
	});

	it('drops items that left the list', () => {
		const s = prune({ ids: ['a', 'c'], anchor: 'c', focus: 'c', mode: false }, ['a', 'b']);
		expect(s).toEqual({ ids: ['a'], anchor: null, focus: null, mode: false });
	});
});

describe('the virtual list', () => {
	const l = layout(['header', 'item', 'item', 'item', 'header', ...Array<'item'>(100).fill('item')]);

	it('renders the rows in view and five more either side', () => {
		expect(visibleRange(l, 0, 200)).toEqual([0, 9]);
		// Row 20 starts at 36 + 3×56 + 36 + 15×56 = 1080.
		expect(l.offsets[20]).toBe(1080);
		expect(visibleRange(l, 1080, 112)).toEqual([15, 27]);
		expect(visibleRange(l, 1e6, 300)[1]).toBe(105);
		expect(visibleRange(layout([]), 0, 300)).toEqual([0, 0]);
	});

	it('scrolls a row into view only when it is outside', () => {
		expect(scrollToRow(l, 1, 0, 200)).toBeNull();
		expect(scrollToRow(l, 20, 0, 200)).toBe(1080 + 56 - 200);
		expect(scrollToRow(l, 1, 500, 200)).toBe(36);
	});
});
