// Filtering the list on each keystroke: 10,000 items, a fifth of them with Chinese names, the
// whole list recomputed as the window does it (category, filter and score, grouping, rows).
// Target: under 16 ms (one frame) per keystroke.
import { bench, describe } from 'vitest';
import type { ItemSummary } from '$lib/commands';
import { clearSearchCache, filterItems, warmSearch } from '$lib/vault/filter';
import { groupItems, listRows } from '$lib/vault/grouping';
import { itemsInCategory } from '$lib/vault/navigation';

const WORDS = ['github', 'bank', 'mail', 'cloud', 'home', 'office', 'router', 'server', 'shop', 'travel', 'social', 'stream', 'music', 'photo', 'work', 'school'];
const HAN = ['招商银行', '中国移动', '支付宝', '微信', '淘宝网', '京东商城', '工商银行', '网易邮箱', '百度网盘', '哔哩哔哩'];
const KINDS = ['Login', 'Credit Card', 'Secure Note', 'Identity', 'Server', 'Wireless Router'];

function makeItems(count: number): ItemSummary[] {
	const now = Date.now();
	return Array.from({ length: count }, (_, i) => {
		const han = i % 5 === 0;
		const name = han ? `${HAN[i % HAN.length]} ${i}` : `${WORDS[i % WORDS.length]} ${WORDS[(i * 7) % WORDS.length]} ${i}`;
		return {
			id: `item-${i}`,
			name,
			subtitle: `user${i}@example.com`,
			item_type: KINDS[i % KINDS.length],
			favorite: i % 17 === 0,
			folder_id: i % 3 === 0 ? `f${i % 20}` : null,
			tags: i % 4 === 0 ? ['work', `t${i % 30}`] : [],
			website: han ? null : `${WORDS[i % WORDS.length]}.example.com`,
			created_at: new Date(now - i * 3_600_000).toISOString(),
			updated_at: new Date(now - i * 600_000).toISOString()
		};
	});
}

const collator = new Intl.Collator('en-US', { sensitivity: 'base', numeric: true });
const nav = { activeCategory: 'all', activeFolderId: null, activeTagName: null };
const keystrokes = ['g', 'gi', 'git', 'git ', 'git h', 'git hu', 'git hub', 'zsyh', 'zhao shang', 'work 12'];

function recompute(items: ItemSummary[], query: string) {
	const visible = filterItems(itemsInCategory(items, [], nav), query);
	return listRows(groupItems(visible, 'updated', new Date(), collator));
}

describe('filter 10,000 items', () => {
	const items = makeItems(10_000);
	// The texts are made once per snapshot, on the first keystroke; typing reuses them.
	recompute(items, 'warm');
	let k = 0;
	bench('per keystroke', () => {
		recompute(items, keystrokes[k++ % keystrokes.length]);
	});

	// A new snapshot brings new summary objects; the window makes their search texts in the
	// background, a chunk per task, so this work is spread over many tasks before the first
	// keystroke. After a reload the texts of unchanged items are reused; after an unlock
	// everything is made, pinyin included.
	const RUNS = 8;
	let pool: ItemSummary[][] = [];
	let next = 0;
	const fresh = {
		iterations: RUNS,
		time: 0,
		warmupIterations: 0,
		warmupTime: 0,
		setup: () => {
			pool = Array.from({ length: RUNS }, () => makeItems(10_000));
			next = 0;
		},
		teardown: () => {
			pool = [];
		}
	};
	bench('search texts after a snapshot reload (background)', () => {
		warmSearch(pool[next++ % RUNS], (run) => run());
	}, fresh);
	bench('search texts after an unlock (background)', () => {
		clearSearchCache();
		warmSearch(pool[next++ % RUNS], (run) => run());
	}, fresh);
});
