import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as storage from '$lib/storage';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('web-storage fallbacks', () => {
	const sortCases: [string | null, storage.ItemSort][] = [
		[null, 'updated'],
		['name', 'name'],
		['created', 'created'],
		['updated', 'updated'],
		['NAME', 'updated'],
		['size', 'updated']
	];
	it.each(sortCases)('item sort %s reads as %s', (stored, expected) => {
		if (stored !== null) localStorage.setItem('corvane.item_sort', stored);
		expect(storage.readItemSort()).toBe(expected);
	});

	const folderCases: [string, string | null, string[]][] = [
		['missing', null, []],
		['valid', '["a","b"]', ['a', 'b']],
		['not JSON', '[a,b', []],
		['not an array', '{"a":1}', []],
		['mixed entries keep the ids', '["a",1,null,"b"]', ['a', 'b']]
	];
	it.each(folderCases)('expanded folders: %s', (_name, stored, expected) => {
		if (stored !== null) localStorage.setItem('corvane.expanded_folders', stored);
		expect(storage.readExpandedFolders()).toEqual(expected);
	});

	const sectionCases: [string, string | null, storage.SidebarSections][] = [
		['missing', null, { folders: true, tags: false }],
		['both set', '{"folders":false,"tags":true}', { folders: false, tags: true }],
		['tags only', '{"tags":true}', { folders: true, tags: true }],
		['wrong types', '{"folders":"no","tags":1}', { folders: true, tags: false }],
		['not JSON', 'open', { folders: true, tags: false }]
	];
	it.each(sectionCases)('sidebar sections: %s', (_name, stored, expected) => {
		if (stored !== null) localStorage.setItem('corvane.sidebar_sections', stored);
		expect(storage.readSidebarSections()).toEqual(expected);
	});

	it('removes an unparsable last-check time and keeps a valid one', () => {
		localStorage.setItem('corvane:updater:last_check', 'yesterday-ish');
		expect(storage.readLastCheck()).toBeNull();
		expect(localStorage.getItem('corvane:updater:last_check')).toBeNull();
		const when = new Date('2026-03-01T10:00:00.000Z');
		storage.writeLastCheck(when);
		expect(localStorage.getItem('corvane:updater:last_check')).toBe('2026-03-01T10:00:00.000Z');
		expect(storage.readLastCheck()).toEqual(when);
	});

	it('round-trips what it writes', () => {
		storage.writeItemSort('name');
		storage.writeExpandedFolders(['x']);
		storage.writeSidebarSections({ folders: false, tags: true });
		storage.writeSkippedVersion('1.4.0');
		expect(storage.readItemSort()).toBe('name');
		expect(storage.readExpandedFolders()).toEqual(['x']);
		expect(storage.readSidebarSections()).toEqual({ folders: false, tags: true });
		expect(storage.readSkippedVersion()).toBe('1.4.0');
	});

	it('ignores storage that throws', () => {
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('full', 'QuotaExceededError');
		});
		expect(() => storage.writeItemSort('name')).not.toThrow();
		expect(storage.readItemSort()).toBe('updated');
		expect(storage.readSidebarSections()).toEqual({ folders: true, tags: false });
		expect(storage.readLastCheck()).toBeNull();
	});
});
