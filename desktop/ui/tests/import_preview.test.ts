// The import preview as a new user meets it: what the file holds per kind, each message in
// full, and why a file that cannot be read was refused, in both languages.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { close, find, show, text } from './screen';
import { locale } from '$lib/i18n';
import { app } from '$lib/stores/app';
import ImportExportDialog from '$lib/components/tools/ImportExportDialog.svelte';
import { importMessageText } from '$lib/tools/import_export';

function choose(source: string, name: string, content: string) {
	find(`[data-source="${source}"]`).click();
	const input = find<HTMLInputElement>('[data-file-input]');
	const file = new File([content], name);
	Object.defineProperty(input, 'files', { value: [file], configurable: true });
	input.dispatchEvent(new Event('change', { bubbles: true }));
}

const PREVIEW = {
	importable: 4,
	collections_importable: 1,
	skipped: 0,
	failed: 1,
	warnings: 2,
	new_items: 4,
	new_collections: 1,
	deleted_items: 0,
	deleted_collections: 0,
	hierarchy_mismatches: 0,
	contents: [
		{ kind: 'login', count: 2, titles: ['GitHub', ''] },
		{ kind: 'credit_card', count: 1, titles: ['Visa'] },
		{ kind: 'identity', count: 1201, titles: Array.from({ length: 1000 }, (_, i) => `Person ${i + 1}`) }
	],
	error_texts: ['Parse error: CSV record 3 (line 4): found 2 fields, but the header row has 5'],
	warning_texts: ['Item 1 "GitHub": its passkeys were not imported', 'Column "grouping" was not imported: 3 imported rows hold a value in it']
};

beforeEach(() => {
	app.applyUnlockResult('ann@example.com', { items: [], folders: [] });
	ipc.reset({ get_setting: () => null, get_vault_snapshot: () => ({ items: [], folders: [] }) });
});
afterEach(() => {
	close();
	locale.set('en');
});

describe('the import preview', () => {
	it.each([
		['en', ['Login: 2 items', 'Credit Card: 1 item', 'Identity: 1201 items'], '(no title)', '…and 201 more', 'Line 4: the row has 2 fields, but the header row has 5.', 'Item 1 "GitHub": its passkeys aren\'t imported.'],
		['zh', ['登录信息：2 个条目', '信用卡：1 个条目', '身份信息：1201 个条目'], '（无标题）', '……另有 201 个', '第 4 行：该行有 2 个字段，但标题行有 5 个。', '第 1 个条目“GitHub”：其中的通行密钥不会导入。']
	] as const)('in %s lists each kind with its count and titles, and every message in full', async (lang, headings, untitled, more, error, warning) => {
		locale.set(lang);
		ipc.handle('preview_import_data', () => PREVIEW);
		show(ImportExportDialog, { onclose: () => {} });
		choose('bitwarden_json', 'export.json', '{"items":[]}');
		await vi.waitFor(() => find('[data-preview-contents]'));
		const kinds = [...document.querySelectorAll('[data-preview-contents] h4')].map((h) => h.textContent);
		expect(kinds).toEqual(headings);
		const logins = [...document.querySelectorAll('[data-kind="login"] li')].map((li) => li.textContent);
		expect(logins).toEqual(['GitHub', untitled]);
		const people = document.querySelectorAll('[data-kind="identity"] li');
		expect(people).toHaveLength(1001);
		expect(people[1000].textContent).toBe(more);
		expect(find('[data-preview-errors]').textContent).toContain(error);
		const notes = [...document.querySelectorAll('[data-preview-warnings] li')].map((li) => li.textContent);
		expect(notes[0]).toBe(warning);
		expect(notes).toHaveLength(2);
	});

	it('says which line of a file that cannot be read is wrong and how', async () => {
		ipc.handle('preview_import_data', () => {
			throw { code: 'invalid_input', message: 'Parse error: CSV record 2 (line 2): found 1 field, but the header row has 5' };
		});
		show(ImportExportDialog, { onclose: () => {} });
		choose('chrome_csv', 'passwords.csv', 'name,url,username,password,note\nx\n');
		await vi.waitFor(() => find('[role="alert"]'));
		expect(find('[role="alert"]').textContent).toBe('The import failed. Line 2: the row has 1 field, but the header row has 5.');
		expect(text()).not.toContain('Check what you entered');
	});
});

describe('the program’s messages about a file', () => {
	it.each([
		['Parse error: CSV record 9 (line 12): field 3 is not valid UTF-8', 'Line 12: field 3 isn\'t UTF-8 text.'],
		['Parse error: CSV record 1 (line 1): a quoted field is not closed before the end of the file', "Line 1: a quoted field isn't closed before the end of the file."],
		['Parse error: CSV record 2 (line 2): duplicate field `Title`', 'Line 2: two columns both hold "Title".'],
		['Header error: CSV record 1 (line 1): field 2 is not valid UTF-8', "Line 1: field 2 isn't UTF-8 text."],
		['Parse error: CSV record 4 (line 7): something new', 'Line 7: something new'],
		['JSON parse error: missing field `items` at line 1 column 146', "The file holds no list of items. A password-protected export can't be read: export again without a password."],
		['JSON parse error: trailing characters at line 2 column 2', "Line 2, column 2: this isn't a JSON export that can be read (trailing characters)."],
		['Import file is empty', 'The file is empty.'],
		['Import file exceeds the 32 MiB limit', 'The file is larger than 32 MiB.'],
		['Import contains more than 100000 items', 'The file holds more than 100000 items.'],
		['Column "fav" was not imported: 1 imported row holds a value in it', 'Column "fav" isn\'t imported: 1 row holds a value in it.'],
		['Column 7 was not imported: 2 imported rows hold a value in it', "Column 7 isn't imported: 2 rows hold a value in it."],
		['Item 2 "a "b"": 1 linked custom field was not imported (a linked field holds no value of its own)', 'Item 2 "a "b"": 1 linked custom field isn\'t imported (a linked field holds no value of its own).'],
		['Item 3 "c": placed in one collection; 2 others were not kept, since an item has one folder', 'Item 3 "c": it\'s placed in one collection; 2 others aren\'t kept, since an item has one collection.'],
		['Item 4 "d": its folder is not in the file; it is placed in no folder', 'Item 4 "d": its folder isn\'t in the file, so it stays outside any collection.'],
		['Item 5 "e": its card details are not in a form that can be read and were not imported', 'Item 5 "e": its card details can\'t be read and aren\'t imported.'],
		['The 1PUX archive contains 1 binary file(s)', null]
	])('%s', (message, expected) => {
		expect(importMessageText(message)).toBe(expected);
	});
});
