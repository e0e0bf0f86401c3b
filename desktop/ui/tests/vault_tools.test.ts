import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import type { BackupMeta, ItemSummary } from '$lib/commands';
import { locale } from '$lib/i18n';
import { notices } from '$lib/notices';
import { AppStore } from '$lib/stores/app';
import { BackupsView, sortBackups } from '$lib/tools/backups';
import { addRecent, Generator, REGENERATE_MS, type RecentEntry } from '$lib/tools/generator';
import {
	codePoints,
	exportFileName,
	exportPasswordProblem,
	ImportExport,
	mappingProblem,
	proposeMapping,
	sourceOfDrop,
	type PickedFile
} from '$lib/tools/import_export';
import {
	breachErrorText,
	fnv1a,
	parseSnapshot,
	PROGRESS_EVENT,
	readProgress,
	scoreColour,
	scoreLabel,
	SecurityView,
	SNAPSHOT_SETTING,
	staleness,
	vaultFingerprint
} from '$lib/tools/security';
import { daysLeft, purgeText, TrashView } from '$lib/tools/trash';
import { Wizard } from '$lib/tools/wizard';
import { onUnlocked } from '$lib/vault/window';

const DAY = 86_400_000;

/** A store holding an open vault with these items, as an unlock leaves it. */
function unlocked(items: ItemSummary[] = []): AppStore {
	const store = new AppStore();
	store.applyUnlockResult('ann@example.com', { items, folders: [] });
	return store;
}

const texts = () => get(notices).map((n) => n.text);

beforeEach(() => {
	locale.set('en');
	notices.set([]);
	ipc.reset({ get_setting: () => null, get_vault_snapshot: () => ({ items: [], folders: [] }) });
});
afterEach(() => vi.useRealTimers());

describe('Recently Deleted', () => {
	const now = Date.parse('2026-06-30T12:00:00Z');
	it.each([
		[0, 30, 'Auto-deletes in 30 days'],
		[29.5, 1, 'Auto-deletes in 1 day'],
		[29.99, 1, 'Auto-deletes in 1 day'],
		[30, 0, 'Auto-deletes today'],
		[31, 0, 'Auto-deletes today']
	])('a row deleted %s days ago has %s days left', (ago, days, text) => {
		const at = new Date(now - ago * DAY).toISOString();
		expect(daysLeft(at, now)).toBe(days);
		expect(purgeText(at, now)).toBe(text);
	});

	const rows = [
		{ id: 'a', name: 'Alpha', item_type: 'Login', updated_at: '2026-06-01T00:00:00Z' },
		{ id: 'b', name: 'Beta', item_type: 'Login', updated_at: '2026-06-02T00:00:00Z' },
		{ id: 'c', name: 'Gamma', item_type: 'Login', updated_at: '2026-06-03T00:00:00Z' }
	];

	it('restores a selection one item at a time, keeps the failed ones selected and reloads the vault', async () => {
		const store = unlocked();
		const left = new Set(['a', 'b', 'c']);
		ipc.handle('list_trash', () => rows.filter((r) => left.has(r.id)));
		ipc.handle('restore_item_from_trash', ({ id }) => {
			if (id === 'b') throw { code: 'database_error', message: 'disk' };
			left.delete(id);
			return null;
		});
		const view = new TrashView(store);
		await view.load();
		view.setSelecting(true);
		view.selectAll();
		await view.restore(view.value.selected);
		expect(ipc.callsOf('restore_item_from_trash')).toEqual([{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
		expect(view.value.selected).toEqual(['b']);
		expect(view.value.rows.map((r) => r.id)).toEqual(['b']);
		expect(texts()).toContain('2 succeeded, 1 failed. Failed items remain selected.');
		expect(ipc.callsOf('get_vault_snapshot').length).toBeGreaterThan(0);
	});

	it('runs one operation at a time', async () => {
		const store = unlocked();
		const slow = ipc.deferred();
		ipc.handle('list_trash', () => rows);
		ipc.handle('purge_trash_item', () => slow.promise);
		ipc.handle('empty_trash', () => 3);
		const view = new TrashView(store);
		await view.load();
		const first = view.purge(['a']);
		await vi.waitFor(() => expect(ipc.callsOf('purge_trash_item')).toHaveLength(1));
		await view.emptyAll();
		await view.restore(['b']);
		expect(ipc.callsOf('empty_trash')).toHaveLength(0);
		expect(ipc.callsOf('restore_item_from_trash')).toHaveLength(0);
		slow.resolve(null);
		await first;
		expect(texts()).toContain('Permanently deleted');
	});

	it.each([
		['a lock', (store: AppStore) => store.applyLocked()],
		['a new unlock', (store: AppStore) => store.applyUnlockResult('ann@example.com', { items: [], folders: [] })],
		['the view closing', (_store: AppStore, view: TrashView) => view.close()]
	])('drops the list that arrives after %s', async (_name, change) => {
		const store = unlocked();
		const late = ipc.deferred();
		ipc.handle('list_trash', () => late.promise);
		const view = new TrashView(store);
		const loading = view.load();
		await vi.waitFor(() => expect(ipc.callsOf('list_trash')).toHaveLength(1));
		change(store, view);
		late.resolve(rows);
		await loading;
		expect(view.value.rows).toEqual([]);
	});
});

describe('the password generator', () => {
	it('regenerates once, 80 ms after the last change, with the latest options', async () => {
		vi.useFakeTimers();
		const store = unlocked();
		ipc.handle('generate_password', ({ req }) => ({ password: `pw-${req.length}`, score: 4, crack_time: 'centuries' }));
		const gen = new Generator(store);
		gen.setLength(30);
		await vi.advanceTimersByTimeAsync(REGENERATE_MS - 10);
		gen.setLength(40);
		gen.setClass('symbols', false);
		await vi.advanceTimersByTimeAsync(REGENERATE_MS - 1);
		expect(ipc.callsOf('generate_password')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		await vi.waitFor(() => expect(gen.value.result?.password).toBe('pw-40'));
		expect(ipc.callsOf('generate_password')).toEqual([{ req: { length: 40, uppercase: true, lowercase: true, digits: true, symbols: false } }]);
	});

	it('shows an answer only if the options did not change while it was made', async () => {
		vi.useFakeTimers();
		const store = unlocked();
		const first = ipc.deferred();
		ipc.handle('generate_passphrase', ({ req }) => (req.words === 6 ? first.promise : { password: 'Late-Words-7', score: 4, crack_time: '' }));
		const gen = new Generator(store);
		gen.setMode('passphrase');
		gen.setPassphrase({ words: 6, separator: '.' });
		await vi.advanceTimersByTimeAsync(REGENERATE_MS);
		gen.setPassphrase({ words: 7 });
		await vi.advanceTimersByTimeAsync(REGENERATE_MS);
		await vi.waitFor(() => expect(gen.value.result?.password).toBe('Late-Words-7'));
		first.resolve({ password: 'Stale.Words', score: 4, crack_time: '' });
		await vi.advanceTimersByTimeAsync(0);
		expect(gen.value.result?.password).toBe('Late-Words-7');
		expect(ipc.callsOf('generate_passphrase').at(-1)).toEqual({ req: { words: 7, separator: '.', capitalize: true, include_number: true } });
	});

	it('keeps the last character class on and bounds the options', () => {
		const gen = new Generator(unlocked());
		expect(gen.setClass('uppercase', false)).toBe(true);
		expect(gen.setClass('lowercase', false)).toBe(true);
		expect(gen.setClass('digits', false)).toBe(true);
		expect(gen.setClass('symbols', false)).toBe(false);
		expect(gen.value.options.password.symbols).toBe(true);
		expect(gen.value.charsetRequired).toBe(true);
		gen.setLength(200);
		expect(gen.value.options.password.length).toBe(64);
		gen.setLength(2);
		expect(gen.value.options.password.length).toBe(8);
		gen.setPassphrase({ words: 99, separator: '/' });
		expect(gen.value.options.passphrase).toMatchObject({ words: 10, separator: '-' });
		gen.close();
	});

	it('keeps at most five recent values, newest first, without duplicates', () => {
		let list: RecentEntry[] = [];
		for (const v of ['a', 'b', 'c', 'b', 'd', 'e', 'f']) list = addRecent(list, { value: v, mode: 'password', at: 0 });
		expect(list.map((e) => e.value)).toEqual(['f', 'e', 'd', 'b', 'c']);
	});

	it('copies as a hidden value with the clearing delay, and forgets the recent list and drops answers when closed', async () => {
		vi.useFakeTimers();
		const store = unlocked();
		const late = ipc.deferred();
		let answer: unknown = { password: 'Xy7!first', score: 3, crack_time: '' };
		ipc.handle('generate_password', () => answer);
		ipc.handle('get_setting', ({ key }) => (key === 'clipboard_clear_delay' ? '45' : null));
		ipc.handle('clipboard_copy', () => null);
		const gen = new Generator(store);
		await gen.generate();
		expect(await gen.copy()).toBe(true);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: 'Xy7!first', clearAfterSecs: 45 }]);
		expect(texts()).toContain('Password copied. Will clear from the clipboard in 45s');
		expect(gen.value.recent.map((e) => e.value)).toEqual(['Xy7!first']);
		answer = late.promise;
		gen.setLength(12);
		await vi.advanceTimersByTimeAsync(REGENERATE_MS);
		gen.close();
		late.resolve({ password: 'after-close', score: 1, crack_time: '' });
		await vi.advanceTimersByTimeAsync(0);
		expect(gen.value.recent).toEqual([]);
		expect(gen.value.result).toBeNull();
	});
});

describe('the security view', () => {
	it('hashes with 32-bit FNV-1a over UTF-16 code units', () => {
		expect(fnv1a('')).toBe(0x811c9dc5);
		expect(fnv1a('a')).toBe(0xe40c292c);
		expect(fnv1a('foobar')).toBe(0xbf9cf968);
		// Each half of a surrogate pair is one unit, as is each Chinese character.
		expect(fnv1a('😀中')).toBe(0x73fd288f);
	});

	it('fingerprints the vault by its items and their times of change, in any order', () => {
		const a = { id: 'b', updated_at: '2026-01-02T00:00:00Z' };
		const b = { id: 'a', updated_at: '2026-01-01T00:00:00Z' };
		expect(vaultFingerprint([a, b])).toBe(`2:${fnv1a('a:2026-01-01T00:00:00Z|b:2026-01-02T00:00:00Z').toString(16)}`);
		expect(vaultFingerprint([b, a])).toBe(vaultFingerprint([a, b]));
		expect(vaultFingerprint([a, { ...b, updated_at: '2026-01-03T00:00:00Z' }])).not.toBe(vaultFingerprint([a, b]));
		expect(vaultFingerprint([])).toBe('0:811c9dc5');
	});

	const now = Date.parse('2026-06-30T12:00:00Z');
	const good = { version: 1, checkedAt: '2026-06-30T11:00:00.000Z', vaultSnapshot: '2:abc', results: [{ item_id: 'i1', item_name: 'GitHub', count: 3 }] };
	const variant = (changes: Record<string, unknown>) => JSON.stringify({ ...good, ...changes });
	const row = (changes: Record<string, unknown>) => variant({ results: [{ ...good.results[0], ...changes }] });
	it.each([
		['version 2', variant({ version: 2 })],
		['a missing field', JSON.stringify({ version: 1, checkedAt: good.checkedAt, results: [] })],
		['a time ten minutes ahead', variant({ checkedAt: new Date(now + 600_000).toISOString() })],
		['a time of 65 characters', variant({ checkedAt: '2026-06-30T11:00:00.000Z'.padEnd(65, ' ') })],
		['an unreadable time', variant({ checkedAt: 'yesterday' })],
		['a fingerprint of 129 characters', variant({ vaultSnapshot: 'x'.repeat(129) })],
		['10001 rows', variant({ results: Array.from({ length: 10_001 }, (_, i) => ({ item_id: `i${i}`, item_name: 'n', count: 1 })) })],
		['an item id of 129 characters', row({ item_id: 'i'.repeat(129) })],
		['an item name of 513 characters', row({ item_name: 'n'.repeat(513) })],
		['a fractional count', row({ count: 1.5 })],
		['a negative count', row({ count: -1 })],
		['a count beyond 32 bits', row({ count: 4_294_967_296 })],
		['a count as text', row({ count: '3' })],
		['rows that are not a list', variant({ results: {} })],
		['text that is not JSON', '{"version":1'],
		['no stored value', null]
	])('ignores a stored check with %s', (_name, stored) => {
		expect(parseSnapshot(stored, now)).toBeNull();
	});

	it('takes a stored check that is well formed up to every limit', () => {
		const edge = JSON.stringify({
			version: 1,
			checkedAt: new Date(now + 299_000).toISOString(),
			vaultSnapshot: 'x'.repeat(128),
			results: [{ item_id: 'i'.repeat(128), item_name: 'n'.repeat(512), count: 4_294_967_295 }]
		});
		expect(parseSnapshot(edge, now)?.results[0].count).toBe(4_294_967_295);
		expect(parseSnapshot(JSON.stringify(good), now)).toEqual(good);
	});

	it('marks a check stale after seven days, or when the vault changed', () => {
		const snap = { ...good, checkedAt: new Date(now - 7 * DAY - 1).toISOString() } as ReturnType<typeof parseSnapshot> & object;
		expect(staleness(snap, '2:abc', now)).toEqual({ stale: true, reason: 'age' });
		expect(staleness({ ...snap, checkedAt: new Date(now - DAY).toISOString() }, '2:abc', now)).toEqual({ stale: false, reason: null });
		expect(staleness({ ...snap, checkedAt: new Date(now - DAY).toISOString() }, '3:def', now)).toEqual({ stale: true, reason: 'changed' });
	});

	it.each([
		[100, 'very_safe', 'green'],
		[90, 'very_safe', 'green'],
		[89, 'safe', 'green'],
		[80, 'safe', 'green'],
		[79, 'good', 'amber'],
		[60, 'good', 'amber'],
		[59, 'needs_improvement', 'red'],
		[40, 'needs_improvement', 'red'],
		[39, 'unsafe', 'red'],
		[0, 'unsafe', 'red']
	])('labels the score %s as %s in %s', (score, label, colour) => {
		expect(scoreLabel(score)).toBe(label);
		expect(scoreColour(score)).toBe(colour);
	});

	it.each([
		[{ code: 'network_error', message: 'x' }, true],
		[{ code: 'internal', message: 'Request timed out' }, true],
		[{ code: 'internal', message: 'could not resolve host' }, true],
		[{ code: 'internal', message: 'DNS lookup failed' }, true],
		[{ code: 'internal', message: 'Time-out after 10 s' }, true],
		[{ code: 'session_locked', message: 'locked' }, false]
	])('names a connection failure as one: %o', (error, offline) => {
		const text = breachErrorText(error);
		expect(text === "Can't reach the breach-check service. Check your connection and try again.").toBe(offline);
	});

	const items: ItemSummary[] = [{ id: 'i1', name: 'GitHub', item_type: 'Login', updated_at: '2026-06-01T00:00:00Z' }];

	it('keeps a check in the vault setting, and restores it on opening, stale when the vault changed since', async () => {
		const store = unlocked(items);
		let stored: string | null = null;
		ipc.handle('get_health_report', () => ({ score: 72, weak: [], reused: [], insecure_sites: [], missing_2fa: [] }));
		ipc.handle('check_breaches', () => [{ item_id: 'i1', item_name: 'GitHub', count: 12 }]);
		ipc.handle('set_setting', ({ key, value }) => {
			if (key === SNAPSHOT_SETTING) stored = value;
			return null;
		});
		ipc.handle('get_setting', ({ key }) => (key === SNAPSHOT_SETTING ? stored : null));
		const first = new SecurityView(store);
		await first.open();
		await first.checkBreaches();
		first.close();
		expect(JSON.parse(stored!)).toMatchObject({ version: 1, vaultSnapshot: vaultFingerprint(items), results: [{ item_id: 'i1', item_name: 'GitHub', count: 12 }] });

		const again = new SecurityView(store);
		await again.open();
		expect(again.value.breachStatus).toBe('issues');
		store.state.update((s) => ({ ...s, items: [...items, { id: 'i2', name: 'New', item_type: 'Login', updated_at: '2026-06-30T00:00:00Z' }] }));
		again.checkStale();
		expect(again.value).toMatchObject({ breachStatus: 'stale', staleReason: 'changed' });
		expect(again.value.breach?.results).toHaveLength(1);
		again.close();
	});

	it('rechecks staleness every minute, and drops answers that arrive after a lock', async () => {
		vi.useFakeTimers();
		let now = Date.parse('2026-06-30T12:00:00Z');
		const store = unlocked(items);
		const stored = JSON.stringify({ version: 1, checkedAt: new Date(now - 7 * DAY + 30_000).toISOString(), vaultSnapshot: vaultFingerprint(items), results: [] });
		ipc.handle('get_setting', () => stored);
		ipc.handle('get_health_report', () => ({ score: 95, weak: [], reused: [], insecure_sites: [], missing_2fa: [] }));
		const view = new SecurityView(store, () => now);
		await view.open();
		expect(view.value.breachStatus).toBe('safe');
		now += 60_000;
		await vi.advanceTimersByTimeAsync(60_000);
		expect(view.value).toMatchObject({ breachStatus: 'stale', staleReason: 'age' });

		const late = ipc.deferred();
		ipc.handle('check_breaches', () => late.promise);
		const checking = view.checkBreaches();
		store.applyLocked();
		late.resolve([{ item_id: 'i1', item_name: 'GitHub', count: 1 }]);
		await checking;
		expect(view.value.breachStatus).toBe('checking');
		expect(view.value.breach?.results).toEqual([]);
		expect(ipc.callsOf('set_setting')).toHaveLength(0);
		view.close();
	});
});

describe('the breach check while it runs', () => {
	const items: ItemSummary[] = [{ id: 'i1', name: 'GitHub', item_type: 'Login', updated_at: '2026-06-01T00:00:00Z' }];
	const report = () => ({ score: 95, weak: [], reused: [], insecure_sites: [], missing_2fa: [] });

	it.each([
		[{ done: 3, total: 12 }, { done: 3, total: 12 }],
		[{ done: 12, total: 12 }, { done: 12, total: 12 }],
		[{ done: 13, total: 12 }, null],
		[{ done: -1, total: 12 }, null],
		[{ done: 1.5, total: 12 }, null],
		[{ done: 0, total: 0 }, null],
		[{ done: '3', total: 12 }, null],
		['3/12', null]
	])('reads the progress %o as %o', (payload, progress) => {
		expect(readProgress(payload)).toEqual(progress);
	});

	it('follows the progress, and a cancelled check keeps the last whole check without storing anything', async () => {
		const store = unlocked(items);
		const stored = JSON.stringify({ version: 1, checkedAt: new Date().toISOString(), vaultSnapshot: vaultFingerprint(items), results: [{ item_id: 'i1', item_name: 'GitHub', count: 3 }] });
		ipc.handle('get_setting', () => stored);
		ipc.handle('get_health_report', report);
		ipc.handle('cancel_breach_check', () => null);
		const late = ipc.deferred();
		ipc.handle('check_breaches', () => late.promise);
		const view = new SecurityView(store);
		await view.open();
		const checking = view.checkBreaches();
		await vi.waitFor(() => expect(ipc.callsOf('check_breaches')).toHaveLength(1));
		ipc.fire(PROGRESS_EVENT, { done: 4, total: 10 });
		ipc.fire(PROGRESS_EVENT, { done: 11, total: 10 });
		expect(view.value).toMatchObject({ breachStatus: 'checking', progress: { done: 4, total: 10 } });

		await view.cancelBreaches();
		await view.cancelBreaches();
		expect(ipc.callsOf('cancel_breach_check')).toHaveLength(1);
		expect(view.value.cancelling).toBe(true);
		late.reject({ code: 'cancelled', message: 'The breach check was cancelled' });
		await checking;
		expect(view.value).toMatchObject({ breachStatus: 'cancelled', progress: null, cancelling: false });
		expect(view.value.breach?.results).toEqual([{ item_id: 'i1', item_name: 'GitHub', count: 3 }]);
		expect(ipc.callsOf('set_setting')).toHaveLength(0);
		// The listener went with the check.
		ipc.fire(PROGRESS_EVENT, { done: 5, total: 10 });
		expect(view.value.progress).toBeNull();
		view.close();
	});

	it('takes a failed check for an error, never for clean, and keeps the last whole check', async () => {
		const store = unlocked(items);
		const stored = JSON.stringify({ version: 1, checkedAt: new Date().toISOString(), vaultSnapshot: vaultFingerprint(items), results: [{ item_id: 'i1', item_name: 'GitHub', count: 3 }] });
		ipc.handle('get_setting', () => stored);
		ipc.handle('get_health_report', report);
		ipc.handle('check_breaches', () => Promise.reject({ code: 'network_error', message: 'Network error: hibp status 503 Service Unavailable' }));
		const view = new SecurityView(store);
		await view.open();
		await view.checkBreaches();
		expect(view.value).toMatchObject({ breachStatus: 'error', breachError: "Can't reach the breach-check service. Check your connection and try again.", progress: null });
		expect(view.value.breach?.results).toEqual([{ item_id: 'i1', item_name: 'GitHub', count: 3 }]);
		view.checkStale();
		expect(view.value.breachStatus).toBe('error');
		expect(ipc.callsOf('set_setting')).toHaveLength(0);
		view.close();
	});
});

describe('the data archives', () => {
	const backup = (name: string, created: string, safety: Partial<BackupMeta['safety']> = {}): BackupMeta => ({
		filename: name,
		sha256: `sha-${name}`,
		created_at: created,
		item_count: 4,
		safety: { verification_version: 1, deleted_item_count: 0, folder_count: 0, independent_version_count: 0, protected: false, weekly_checkpoint: false, automatic: false, ...safety }
	});

	it.each([
		['a live item', [{ id: '7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f', name: 'Bank', item_type: 'Login' }], [], 'Bank'],
		['a trashed item', [], [{ id: '7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f', name: 'Old bank', item_type: 'Login', updated_at: '2026-06-01T00:00:00Z' }], 'Old bank']
	])('names %s whose history stops backups by its title and says what to do', async (_name, items, trash, title) => {
		const id = '7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f';
		ipc.handle('list_trash', () => trash);
		ipc.handle('create_backup', () =>
			Promise.reject({ code: 'internal', message: `Backup validation failed: item ${id} history version 1 is unreadable; backup was not created: expected value at line 1 column 1` })
		);
		const view = new BackupsView(unlocked(items as ItemSummary[]));
		await view.create();
		expect(texts()).toEqual([
			`No backup can be made: an earlier version of “${title}” cannot be read. Copy what you need from “${title}” into a new item, then delete it and permanently delete it in Recently Deleted. Backups work again after that.`
		]);
		expect(view.value.busy).toBe(false);
	});

	it('keeps its own sentence for a backup failure that names no item', async () => {
		ipc.handle('create_backup', () => Promise.reject({ code: 'internal', message: 'Backup validation failed: database integrity check failed; backup was not created' }));
		const view = new BackupsView(unlocked());
		await view.create();
		expect(texts()).toEqual(["Couldn't create the backup."]);
		expect(ipc.callsOf('list_trash')).toHaveLength(0);
	});

	it('lists newest first and replaces an entry with the answer of a protection change', async () => {
		const list = [backup('a', '2026-06-01T00:00:00Z'), backup('c', 'bad'), backup('b', '2026-06-03T00:00:00Z')];
		expect(sortBackups(list).map((b) => b.filename)).toEqual(['b', 'a', 'c']);
		ipc.handle('list_backups', () => list);
		ipc.handle('set_backup_protected', (args) => backup(args.filename, '2026-06-01T00:00:00Z', { protected: args.protected }));
		const view = new BackupsView(unlocked());
		await view.load();
		await view.toggleProtection(view.value.list[1]);
		expect(ipc.callsOf('set_backup_protected')).toEqual([{ filename: 'a', sha256: 'sha-a', protected: true }]);
		expect(view.value.list.map((b) => [b.filename, b.safety.protected])).toEqual([['b', false], ['a', true], ['c', false]]);
	});

	it.each([
		['a restore', () => null, 300],
		['a restore that needs a restart', () => Promise.reject({ code: 'restart_required', message: 'restart' }), 800]
	])('restarts after %s, %s ms later, and offers another try when the restart fails', async (_name, answer, ms) => {
		vi.useFakeTimers();
		const restart = vi.fn().mockRejectedValueOnce('no relaunch').mockResolvedValue(null);
		ipc.handle('restore_backup', answer);
		const view = new BackupsView(unlocked(), restart);
		await view.restoreBackup(backup('a', '2026-06-01T00:00:00Z'));
		expect(view.value.restore).toBe('restarting');
		await vi.advanceTimersByTimeAsync(ms - 1);
		expect(restart).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		expect(restart).toHaveBeenCalledTimes(1);
		expect(view.value.restore).toBe('restart_failed');
		await view.restartNow();
		expect(restart).toHaveBeenCalledTimes(2);
	});

	it('reports a failed restore and does not restart', async () => {
		const restart = vi.fn();
		ipc.handle('restore_backup', () => {
			throw { code: 'database_error', message: 'corrupt' };
		});
		const view = new BackupsView(unlocked(), restart, () => restart());
		await view.restoreBackup(backup('a', '2026-06-01T00:00:00Z'));
		expect(restart).not.toHaveBeenCalled();
		expect(view.value).toMatchObject({ restore: 'idle', busy: false });
		expect(texts()[0]).toMatch(/^Restore failed/);
	});
});

function file(name: string, content: string | Uint8Array, size?: number): PickedFile {
	const bytes = typeof content === 'string' ? new TextEncoder().encode(content) : content;
	return { name, size: size ?? bytes.length, text: async () => new TextDecoder().decode(bytes), arrayBuffer: async () => bytes.slice().buffer };
}

describe('import and export', () => {
	it('proposes a mapping from the headers, whatever their case, spaces, underscores and hyphens', () => {
		expect(proposeMapping(['Title', 'User_Name', 'PWD'])).toEqual({ name: 'Title', username: 'User_Name', password: 'PWD', url: '', notes: '', totp: '' });
		expect(proposeMapping(['Item Name', 'E-mail', 'Web Site', 'Comment', '2FA', 'Pass'])).toEqual({
			name: 'Item Name',
			username: 'E-mail',
			password: 'Pass',
			url: 'Web Site',
			notes: 'Comment',
			totp: '2FA'
		});
	});

	it.each([
		[{ name: 'A', username: '', password: '', url: 'B', notes: '', totp: '' }, 'import_export.mapping_requirement'],
		[{ name: 'A', username: 'B', password: 'B', url: '', notes: '', totp: '' }, 'import_export.mapping_duplicate'],
		[{ name: '', username: '', password: '', url: '', notes: '', totp: 'C' }, null]
	])('judges the mapping %o', (mapping, problem) => {
		expect(mappingProblem(mapping)).toBe(problem);
	});

	it.each([
		['vault.1pux', 'onepassword_pux'],
		['Export.ENC', 'encrypted'],
		['bitwarden.json', 'bitwarden_json'],
		['passwords.csv', 'generic_csv'],
		['passwords.txt', null]
	])('takes a dropped %s as %s', (name, source) => {
		expect(sourceOfDrop(name)).toBe(source);
	});

	it('counts an export password in characters a person sees', () => {
		expect(codePoints('🔑'.repeat(11))).toBe(11);
		expect(exportPasswordProblem('🔑'.repeat(11), '🔑'.repeat(11))).toBe('import_export.password_short');
		expect(exportPasswordProblem('🔑'.repeat(12), '🔑'.repeat(12))).toBeNull();
		expect(exportPasswordProblem('a'.repeat(12), 'a'.repeat(13))).toBe('import_export.password_mismatch');
		expect(exportFileName('csv', new Date('2026-06-30T12:34:56.789Z'))).toBe('Corvane-items-2026-06-30T12-34-56-789Z.csv');
	});

	it('imports a generic CSV through its mapping, reloads the vault and drops the file', async () => {
		const store = unlocked();
		ipc.handle('csv_headers', () => ['Title', 'User_Name', 'PWD', 'Notes']);
		ipc.handle('preview_import_data', () => ({ importable: 2, collections_importable: 0, new_items: 2, new_collections: 0, deleted_items: 0, deleted_collections: 0, hierarchy_mismatches: 0 }));
		ipc.handle('commit_import_data', () => ({ imported: 2, skipped: 0, failed: 0 }));
		const dialog = new ImportExport(store);
		const csv = 'Title,User_Name,PWD,Notes\nMail,ann,pw1,\nShop,ann,pw2,x\n';
		await dialog.open('generic_csv', file('mine.csv', csv));
		expect(dialog.value.view).toBe('mapping');
		dialog.setMapping('notes', 'PWD');
		await dialog.previewMapped();
		expect(dialog.value.error).toBe('Each column can be matched only once.');
		dialog.setMapping('notes', 'Notes');
		await dialog.previewMapped();
		expect(dialog.value.view).toBe('preview');
		await dialog.commit();
		const mapping = { name: 'Title', username: 'User_Name', password: 'PWD', url: null, notes: 'Notes', totp: null };
		expect(ipc.callsOf('commit_import_data')).toEqual([{ source: 'generic_csv', content: csv, mapping }]);
		expect(dialog.value.view).toBe('result');
		expect(ipc.callsOf('get_vault_snapshot').length).toBeGreaterThan(0);
		// The text is gone: a second commit has nothing to send.
		await dialog.commit();
		expect(ipc.callsOf('commit_import_data')).toHaveLength(1);
	});

	it('sends a 1PUX archive as raw bytes and commits with the command the two switches name', async () => {
		const bytes = new Uint8Array([0x50, 0x4b, 3, 4, 9]);
		ipc.handle('preview_onepassword_pux', () => ({ importable: 1, collections_importable: 1, new_items: 1, new_collections: 1, deleted_items: 1, deleted_collections: 0, hierarchy_mismatches: 2 }));
		ipc.handle('commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy', () => ({ imported: 1 }));
		const dialog = new ImportExport(unlocked());
		await dialog.open('onepassword_pux', file('vault.1pux', bytes));
		expect(ipc.calls.find((c) => c.name === 'preview_onepassword_pux')!.args).toEqual(bytes);
		dialog.setSwitches({ restoreDeleted: true, alignHierarchy: true });
		await dialog.commit();
		expect(ipc.callsOf('commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy')).toHaveLength(1);
		expect(ipc.calls.filter((c) => c.name.startsWith('commit_onepassword_pux'))).toHaveLength(1);
	});

	it('refuses a file over its limit unread, and a dropped file of an unknown type', async () => {
		const dialog = new ImportExport(unlocked());
		const read = vi.fn(async () => '');
		await dialog.open('chrome_csv', { name: 'big.csv', size: 32 * 1024 * 1024 + 1, text: read, arrayBuffer: async () => new ArrayBuffer(0) });
		expect(read).not.toHaveBeenCalled();
		expect(dialog.value.error).toBe('This file is too large. The limit is 32 MiB.');
		await dialog.dropped(file('notes.txt', 'x'));
		expect(dialog.value.error).toBe("Corvane can't import this type of file.");
		expect(ipc.calls).toHaveLength(0);
	});

	it('holds the dialog open while it works, and drops the answer when the vault locks meanwhile', async () => {
		const store = unlocked();
		const late = ipc.deferred();
		ipc.handle('preview_import_data', () => late.promise);
		const dialog = new ImportExport(store);
		const opening = dialog.open('chrome_csv', file('chrome.csv', 'name,url,username,password\n'));
		await vi.waitFor(() => expect(ipc.callsOf('preview_import_data')).toHaveLength(1));
		expect(dialog.canClose()).toBe(false);
		store.applyLocked();
		late.resolve({ importable: 5 });
		await opening;
		expect(dialog.value.preview).toBeNull();
	});

	it('exports an encrypted copy under the default name with its filter, after checking the password', async () => {
		const save = vi.fn(async () => '/home/ann/out.enc');
		ipc.handle('export_encrypted_file', () => ({ path: '/home/ann/out.enc', bytes_written: 900, item_count: 7 }));
		const dialog = new ImportExport(unlocked(), save);
		await dialog.exportEncrypted('short', 'short');
		expect(save).not.toHaveBeenCalled();
		await dialog.exportEncrypted('a long export pass', 'a long export pass');
		expect(save).toHaveBeenCalledWith({ defaultPath: expect.stringMatching(/^Corvane-items-.*\.enc$/), filters: [{ name: 'Corvane encrypted export', extensions: ['enc'] }] });
		expect(ipc.callsOf('export_encrypted_file')).toEqual([{ path: '/home/ann/out.enc', exportPassword: 'a long export pass' }]);
		expect(dialog.value.exported).toEqual({ count: 7, path: '/home/ann/out.enc' });
	});
});

describe('the first-use wizard', () => {
	it('stays open when finishing cannot be saved, and leaves on exit whatever the answer', async () => {
		ipc.handle('is_biometric_available', () => false);
		ipc.handle('set_setting', () => {
			throw { code: 'database_error', message: 'disk full' };
		});
		const wizard = new Wizard(unlocked());
		await wizard.open();
		expect(wizard.value.biometricAvailable).toBe(false);
		expect(await wizard.finish()).toBe(false);
		expect(wizard.value.finishError).toBe('Could not save your setup progress. Try again.');
		wizard.exit();
		await vi.waitFor(() => expect(ipc.callsOf('set_setting')).toHaveLength(2));
		expect(ipc.callsOf('set_setting')[1]).toEqual({ key: 'first_use_wizard_done', value: 'true' });
	});

	it.each([
		[false, ['kit', 'recovery', 'extension']],
		[true, ['kit', 'recovery', 'touchid', 'extension']]
	])('with Touch ID available %s has the steps %j', async (available, steps) => {
		ipc.handle('is_biometric_available', () => available);
		const wizard = new Wizard(unlocked());
		await wizard.open();
		const seen = [wizard.stepName];
		for (let i = 1; i < steps.length + 1; i++) {
			wizard.next();
			if (wizard.stepName !== seen[seen.length - 1]) seen.push(wizard.stepName);
		}
		expect(seen).toEqual(steps);
		expect(wizard.steps).toEqual(steps);
	});

	it('leaves someone already at the last step there when Touch ID turns out to be available', async () => {
		const answer = ipc.deferred();
		ipc.handle('is_biometric_available', () => answer.promise);
		const wizard = new Wizard(unlocked());
		const opening = wizard.open();
		wizard.next();
		wizard.next();
		expect(wizard.stepName).toBe('extension');
		answer.resolve(true);
		await opening;
		expect(wizard.stepName).toBe('extension');
	});

	it('comes once per account and device, even when the vault has forgotten it', async () => {
		localStorage.clear();
		const settings: Record<string, string | null> = { first_use_wizard_done: null };
		ipc.handle('get_setting', ({ key }: { key: string }) => settings[key] ?? null);
		ipc.handle('set_setting', () => null);
		const ann = unlocked();
		expect(await onUnlocked(ann)).toEqual({ wizardPending: true });
		new Wizard(ann).exit();
		// A sign-in that brings a fresh vault file: its own record is gone, the device's stays.
		expect(await onUnlocked(ann)).toEqual({ wizardPending: false });
		const bob = new AppStore();
		bob.applyUnlockResult('bob@example.com', { items: [], folders: [] });
		expect(await onUnlocked(bob)).toEqual({ wizardPending: true });
		settings.first_use_wizard_done = 'true';
		expect(await onUnlocked(bob)).toEqual({ wizardPending: false });
	});

	it('shows the Recovery Code once and copies it with a 60 s clear', async () => {
		ipc.handle('setup_recovery_code', () => ({ recovery_code: 'ABCD-EFGH', enc_recovery_key: [] }));
		ipc.handle('clipboard_copy', () => null);
		const wizard = new Wizard(unlocked());
		await wizard.generateRecoveryCode();
		expect(await wizard.copyRecoveryCode()).toBe(true);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: 'ABCD-EFGH', clearAfterSecs: 60 }]);
		wizard.close();
		expect(wizard.value.recoveryCode).toBeNull();
	});
});
