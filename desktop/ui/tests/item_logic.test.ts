import { afterEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import type { VaultItem } from '$lib/commands';
import { locale } from '$lib/i18n';
import { groupCardNumber, isMasked, mimeTypeHint, modifiedText, restoredItem, totpPeriod, formatSize, versions, listAttachments } from '$lib/item/detail';
import {
	addTag,
	buildItem,
	draftFromItem,
	draftKey,
	fieldsUntouched,
	formatMonthYear,
	newDraft,
	normalizeTotp,
	saveDraft,
	StrengthCheck,
	tagSuggestions,
	withFieldKind,
	withKind
} from '$lib/item/editor';
import { MARKDOWN_MAX_CHARS, notesView, renderNotes } from '$lib/item/markdown';
import ItemDetail from '$lib/components/item/ItemDetail.svelte';
import { largeNote, noteItem } from './large_note';
import { TotpTicker } from '$lib/item/totp';
import { close, find, show, until } from './screen';
import { AppStore } from '$lib/stores/app';

afterEach(() => vi.useRealTimers());

function stored(extra: Partial<VaultItem> = {}): VaultItem {
	return {
		id: 'item-1',
		name: 'GitHub',
		item_type: 'login',
		favorite: false,
		folder_id: null,
		notes: '',
		tags: ['work'],
		sections: [{ id: 's', label: '', fields: [{ id: 'p', label: 'Password', field_type: 'password', value: 'old', hidden: true }] }],
		passkey_data: null,
		created_at: '2026-01-01T00:00:00Z',
		updated_at: '2026-02-01T08:00:00.123456789Z',
		history: [],
		...extra
	};
}

describe('notes as Markdown', () => {
	it('removes a script tag, an onerror attribute and a javascript: link', () => {
		const html = renderNotes(
			'<script>alert(1)</script>\n\n<img src=x onerror="alert(2)">\n\n[click](javascript:alert(3)) <a href="https://ok.example" onclick="x()" data-x="1" title="t">ok</a>'
		);
		expect(html).not.toMatch(/script|alert|onerror|onclick|javascript|<img|data-x|title=/i);
		expect(html).toContain('<a href="https://ok.example">ok</a>');
	});

	it('keeps line breaks, tables and the allowed tags, and drops everything else', () => {
		const html = renderNotes('line one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ **bold** `code`\n\n<iframe src="https://x"></iframe><style>p{}</style><span style="color:red">plain</span>');
		expect(html).toContain('line one<br>line two');
		expect(html).toMatch(/<table>\s*<thead>\s*<tr>\s*<th>a<\/th>/);
		expect(html).toContain('<del>old</del> <strong>bold</strong> <code>code</code>');
		expect(html).not.toMatch(/iframe|style|span/);
		expect(html).toContain('plain');
	});

	it('shows a note too long to render at once as its plain text, in full', async () => {
		const short = '**bold**\n<script>x</script>';
		expect(notesView(short)).toEqual({ html: renderNotes(short) });
		const atLimit = 'a'.repeat(MARKDOWN_MAX_CHARS);
		expect(notesView(atLimit)).toHaveProperty('html');
		const long = largeNote();
		expect(notesView(long)).toEqual({ text: long });

		// In the detail the text is the page's text, never markup: nothing in it becomes an element.
		const { summary, item } = noteItem(long);
		ipc.handle('get_item', () => item);
		show(ItemDetail, { summary });
		await until(() => find('[data-plain-notes]'));
		const shown = find('[data-plain-notes]');
		expect(shown.textContent).toBe(long);
		expect(shown.children).toHaveLength(0);
		close();
	});

	it('keeps only web and mail links', () => {
		for (const href of ['ftp://x.example/a', 'data:text/html,hi', 'vbscript:x', 'file:///etc/passwd']) {
			expect(renderNotes(`[x](${href})`), href).not.toContain('href');
		}
		expect(renderNotes('[x](mailto:ann@example.com)')).toContain('href="mailto:ann@example.com"');
	});
});

describe('the editor draft', () => {
	it('is dirty only while it differs from what it opened with, the typed tag included', () => {
		const d = draftFromItem(stored());
		const opened = draftKey(d);
		expect(draftKey({ ...d })).toBe(opened);
		expect(draftKey({ ...d, tagText: 'x' })).not.toBe(opened);
		expect(draftKey({ ...d, favorite: true })).not.toBe(opened);
		const edited = draftFromItem(stored());
		edited.sections[0].fields[0].value = 'new';
		expect(draftKey(edited)).not.toBe(opened);
		edited.sections[0].fields[0].value = 'old';
		expect(draftKey(edited)).toBe(opened);
	});

	it('replaces the template silently only while the fields are untouched', () => {
		const d = newDraft('login', null);
		expect(d.sections[0].fields.map((f) => [f.label, f.kind, f.hidden])).toEqual([
			['Username', 'text', false],
			['Password', 'password', true],
			['Website', 'url', false]
		]);
		expect(fieldsUntouched(d)).toBe(true);
		d.name = 'named';
		expect(fieldsUntouched(d)).toBe(true);
		d.sections[0].fields[0].value = 'ann';
		expect(fieldsUntouched(d)).toBe(false);
		const card = withKind(d, 'credit_card');
		expect(card.sections[0].fields.map((f) => f.label)).toEqual(['Card Number', 'Expiry', 'CVV', 'Cardholder', 'PIN']);
		expect(newDraft('server', null).sections[0].fields[1].value).toBe('22');
		// A stored item keeps its fields when its kind changes.
		expect(withKind(draftFromItem(stored()), 'password').sections[0].fields[0].value).toBe('old');
	});

	it('conceals a field turned into a password or pin and shows one turned into text', () => {
		const f = { id: 'f', label: '', kind: 'text', value: 'v', hidden: false };
		expect(withFieldKind(f, 'pin').hidden).toBe(true);
		expect(withFieldKind(f, 'password').hidden).toBe(true);
		expect(withFieldKind({ ...f, hidden: true }, 'url').hidden).toBe(false);
	});

	it.each([
		['1', '1'],
		['12', '12'],
		['123', '12/3'],
		['1228', '12/28'],
		['12/28', '12/28'],
		['12 / 2', '12/2'],
		['122028', '122028'],
		['Dec 28', 'Dec 28'],
		['', '']
	])('formats the month and year %j as %j', (typed, shown) => {
		expect(formatMonthYear(typed)).toBe(shown);
	});

	it('suggests at most eight existing tags not on the item that contain the typed text', () => {
		const vault = ['Work', 'workshop', 'home', 'network', ...Array.from({ length: 10 }, (_, i) => `w${i}`)];
		expect(tagSuggestions(vault, ['work'], 'WOR')).toEqual(['workshop', 'network']);
		expect(tagSuggestions(vault, [], 'w')).toHaveLength(8);
		expect(addTag({ ...newDraft('login', null), tags: ['Work'] }, ' work ').tags).toEqual(['Work']);
	});

	it.each([
		['jbsw y3dp ehpk 3pxp', 'My Bank', 'otpauth://totp/My%20Bank?secret=JBSWY3DPEHPK3PXP'],
		['JBSWY3DP-EHPK3PXP==', '', 'otpauth://totp/Corvane?secret=JBSWY3DPEHPK3PXP'],
		['JBSWY3DPEHPK3PX', 'x', 'JBSWY3DPEHPK3PX'],
		['otpauth://totp/GitHub?secret=ABC&period=60', 'x', 'otpauth://totp/GitHub?secret=ABC&period=60'],
		['not a secret 1890', 'x', 'not a secret 1890']
	])('saves the one-time password %j of %j as %j', (typed, name, saved) => {
		expect(normalizeTotp(typed, name)).toBe(saved);
	});

	it('builds the item to save: pins as passwords, a pending tag added, new ids and times', () => {
		const d = newDraft('bank_account', 'folder-1');
		d.name = '  Savings ';
		d.sections[0].fields[4].kind = 'pin';
		d.tagText = 'money';
		const now = new Date('2026-03-01T10:00:00Z');
		const item = buildItem(d, now);
		expect(item).toMatchObject({ name: 'Savings', item_type: 'bank_account', folder_id: 'folder-1', tags: ['money'], history: [], created_at: now.toISOString(), updated_at: now.toISOString() });
		expect(item.id).toMatch(/^[0-9a-f-]{36}$/);
		expect(item.sections[0].fields[4].field_type).toBe('password');
		const edited = buildItem(draftFromItem(stored({ history: [{ timestamp: 't', data: '{}' }] })), now);
		// The stored history stays with the vault; the save does not send it back.
		expect(edited).toMatchObject({ id: 'item-1', created_at: '2026-01-01T00:00:00Z', history: [] });
	});

	it('saves an edit guarded by the loaded time and reports a change made elsewhere as stale', async () => {
		const store = new AppStore();
		store.applyUnlockResult('ann@example.com', { items: [], folders: [] });
		ipc.handle('get_vault_snapshot', () => ({ items: [{ id: 'item-1', name: 'GitHub', item_type: 'Login' }], folders: [] }));
		ipc.handle('save_item', () => Promise.reject({ code: 'sync_conflict', message: 'Sync conflict: item item-1' }));
		const d = draftFromItem(stored());
		expect(await saveDraft({ ...d, name: ' ' }, store)).toEqual({ ok: false, reason: 'name' });
		expect(await saveDraft(d, store)).toEqual({ ok: false, reason: 'stale' });
		expect(ipc.callsOf('save_item')[0].expectedUpdatedAt).toBe('2026-02-01T08:00:00.123456789Z');
		ipc.handle('save_item', () => null);
		store.state.update((s) => ({ ...s, searchQuery: 'zzz', activeCategory: 'favorites' }));
		expect(await saveDraft(d, store)).toEqual({ ok: true, id: 'item-1' });
		expect(store.value).toMatchObject({ searchQuery: '', activeCategory: 'all', selectedItemId: 'item-1' });
		// A new item is saved without a precondition.
		await saveDraft({ ...newDraft('login', null), name: 'New' }, store);
		expect(ipc.callsOf('save_item').at(-1)).not.toHaveProperty('expectedUpdatedAt');
	});

	it('asks for the strength 300 ms after the last change and keeps only the last answer', async () => {
		vi.useFakeTimers();
		const scores: (number | null)[] = [];
		ipc.handle('evaluate_password_strength', ({ pw }) => ({ score: pw.length > 5 ? 4 : 1 }));
		const check = new StrengthCheck((s) => scores.push(s));
		check.update('abc');
		vi.advanceTimersByTime(200);
		check.update('abcdefgh');
		vi.advanceTimersByTime(299);
		expect(ipc.callsOf('evaluate_password_strength')).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		await vi.waitFor(() => expect(scores).toEqual([4]));
		expect(ipc.callsOf('evaluate_password_strength')).toEqual([{ pw: 'abcdefgh' }]);
	});
});

describe('the item detail', () => {
	const t = (key: string, p?: Record<string, string | number>) => `${key}${p ? JSON.stringify(p) : ''}`;
	const now = Date.parse('2026-06-10T12:00:00Z');

	it.each([
		[30_000, 'item_detail.just_modified'],
		[5 * 60_000, 'item_detail.minutes_ago{"count":5}'],
		[3 * 3_600_000, 'item_detail.hours_ago{"count":3}'],
		[2 * 86_400_000, 'item_detail.days_ago{"count":2}'],
		[15 * 86_400_000, 'item_detail.weeks_ago{"count":2}']
	])('calls an item modified %i ms ago %s', (age, text) => {
		expect(modifiedText(new Date(now - age).toISOString(), now, t, 'en-US')).toBe(text);
	});

	it('names the date of an item modified over 30 days ago', () => {
		expect(modifiedText('2026-03-02T12:00:00Z', now, t, 'en-US')).toBe('item_detail.modified_on{"date":"March 2, 2026"}');
	});

	it('groups card numbers of 12 to 19 digits and leaves anything else alone', () => {
		expect(groupCardNumber('4111-1111 1111 1111')).toBe('4111 1111 1111 1111');
		expect(groupCardNumber('12345678901')).toBe('12345678901');
		expect(groupCardNumber('4111 1111 1111 1111 1111')).toBe('4111 1111 1111 1111 1111');
		expect(groupCardNumber('4111x1111111111')).toBe('4111x1111111111');
	});

	it('masks hidden fields, passwords and pins', () => {
		expect([isMasked({ field_type: 'text', hidden: true }), isMasked({ field_type: 'password' }), isMasked({ field_type: 'pin' }), isMasked({ field_type: 'text' })]).toEqual([true, true, true, false]);
	});

	it('reads the period of a one-time password, 30 unless a positive integer is given', () => {
		expect(totpPeriod('otpauth://totp/x?secret=A&period=60')).toBe(60);
		expect(totpPeriod('otpauth://totp/x?period=0&secret=A')).toBe(30);
		expect(totpPeriod('otpauth://totp/x?period=1.5')).toBe(30);
		expect(totpPeriod('otpauth://totp/x?secret=A')).toBe(30);
	});

	it('refreshes a 60-second code every second with the seconds left of its period', async () => {
		vi.useFakeTimers();
		let left = 42;
		ipc.handle('generate_totp', () => '123456');
		ipc.handle('get_totp_remaining', ({ period }) => (period === 60 ? left-- : -1));
		const ticker = new TotpTicker();
		let view: Record<string, { code: string | null; remaining: number | null }> = {};
		ticker.codes.subscribe((v) => (view = v));
		ticker.start([{ id: 't', uri: 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=60' }]);
		await vi.waitFor(() => expect(view.t).toMatchObject({ code: '123456', remaining: 42 }));
		await vi.advanceTimersByTimeAsync(1000);
		await vi.waitFor(() => expect(view.t.remaining).toBe(41));
		ticker.stop();
		await vi.advanceTimersByTimeAsync(3000);
		expect(ipc.callsOf('get_totp_remaining')).toHaveLength(2);
		expect(ipc.callsOf('get_totp_remaining')[0]).toEqual({ period: 60 });
	});

	it('marks a code that cannot be generated', async () => {
		ipc.handle('generate_totp', () => Promise.reject({ code: 'invalid_input', message: 'bad secret' }));
		ipc.handle('get_totp_remaining', () => 10);
		const ticker = new TotpTicker();
		let view: Record<string, { failed: boolean }> = {};
		ticker.codes.subscribe((v) => (view = v));
		ticker.start([{ id: 't', uri: 'otpauth://totp/x?secret=!!' }]);
		await vi.waitFor(() => expect(view.t.failed).toBe(true));
		ticker.stop();
	});

	it('lists versions newest first with what changed, and restores one into no collection when its collection is gone', () => {
		const v1 = stored({ name: 'Git', folder_id: 'gone', updated_at: '2026-01-05T00:00:00Z', history: [] });
		const v2 = stored({ name: 'GitHub', folder_id: 'gone', favorite: true, updated_at: '2026-01-10T00:00:00Z', history: [] });
		const current = stored({
			history: [
				{ timestamp: v1.updated_at, data: JSON.stringify(v1) },
				{ timestamp: v2.updated_at, data: JSON.stringify(v2) },
				{ timestamp: '2025-12-01T00:00:00Z', data: 'not json' }
			]
		});
		const list = versions(current);
		expect(list.map((v) => [v.timestamp, v.changes])).toEqual([
			['2026-01-10T00:00:00Z', ['collection', 'favorite']],
			['2026-01-05T00:00:00Z', ['name', 'favorite']],
			['2025-12-01T00:00:00Z', []]
		]);
		expect(list[0].passwords.map((p) => p.value)).toEqual(['old']);
		const restored = restoredItem(current, v2, [{ id: 'kept', name: 'Kept', parent_id: null }]);
		expect(restored).toMatchObject({ id: 'item-1', name: 'GitHub', folder_id: null, favorite: true, history: current.history, updated_at: current.updated_at });
		expect(restoredItem(current, { ...v2, folder_id: 'kept' }, [{ id: 'kept', name: 'Kept', parent_id: null }]).folder_id).toBe('kept');
	});

	it('shows attachments of an item without cloud sync as an empty list, and other failures as such', async () => {
		locale.set('en');
		ipc.handle('attachment_list_decrypted', () => Promise.reject({ code: 'internal', message: 'Cloud sync not configured' }));
		expect(await listAttachments('i')).toEqual({ rows: [], error: null });
		ipc.handle('attachment_list_decrypted', () => Promise.reject({ code: 'network_error', message: 'Network error: refused' }));
		expect(await listAttachments('i')).toEqual({
			rows: [],
			error: 'Could not load attachments. Corvane could not reach the server. Check your connection and try again.'
		});
		expect([mimeTypeHint('/a/Scan.PDF'), mimeTypeHint('/a/photo.jpeg'), mimeTypeHint('/a/archive.tar.gz'), mimeTypeHint('/a/README')]).toEqual(['application/pdf', 'image/jpeg', null, null]);
		expect([formatSize(900), formatSize(1536), formatSize(5 * 1024 * 1024)]).toEqual(['900 B', '1.5 KB', '5.0 MB']);
	});
});

describe('the attachments shown with an item', () => {
	it("are read as background calls when the detail draws them, and as the person's when asked", async () => {
		ipc.reset({ attachment_list_decrypted: () => [] });
		await listAttachments('item-1', true);
		await listAttachments('item-1');
		expect(ipc.calls.filter((c) => c.name === 'attachment_list_decrypted').map((c) => c.background)).toEqual([true, false]);
	});
});
