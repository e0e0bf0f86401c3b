import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { translate } from '$lib/i18n';
import { sentences } from '$lib/vault/texts';
import type { ItemSummary, VaultItem } from '$lib/commands';
import { locale } from '$lib/i18n';
import { notices } from '$lib/notices';
import { AppStore } from '$lib/stores/app';
import { needReauth, sync, clearReauth } from '$lib/stores/sync';
import { vaultUi } from '$lib/stores/vault_ui';
import { clipboardDelay } from '$lib/vault/clipboard';
import { conflictSetKey, shouldAutoOpen } from '$lib/vault/conflicts';
import { dropFolderOnFolder, saveCollection } from '$lib/vault/collections';
import { addTransient, buildEntries, clearNotifications, entries, markAllRead, TRANSIENT_LIMIT, unreadCount } from '$lib/vault/notifications';
import { shortcutFor } from '$lib/vault/shortcuts';
import { bulkUpdate, copyFromLook, copySelectedPassword, deleteItems, dropItemOnFolder, lookAt, moveItem, UNDO_MS } from '$lib/vault/item_ops';
import { indicatorOf, loadConflicts, loadStatus, startSyncWindow, syncNow, syncWindow } from '$lib/vault/sync_window';

function fullItem(id: string, extra: Partial<VaultItem> = {}): VaultItem {
	return {
		id,
		name: `Item ${id}`,
		item_type: 'login',
		favorite: false,
		folder_id: null,
		notes: '',
		tags: [],
		sections: [],
		created_at: '2026-01-01T00:00:00Z',
		updated_at: `2026-01-0${id.length}T10:00:00Z`,
		history: [],
		...extra
	};
}

function summary(id: string): ItemSummary {
	return { id, name: `Item ${id}`, item_type: 'Login' };
}

let store: AppStore;
const texts = () => get(notices).map((n) => n.text);

beforeEach(() => {
	locale.set('en');
	notices.set([]);
	store = new AppStore();
	store.applyUnlockResult('ann@example.com', { items: ['a', 'b', 'c'].map(summary), folders: [{ id: 'f', name: 'Work', parent_id: null }] });
	ipc.handle('get_vault_snapshot', () => ({ items: store.value.items, folders: store.value.folders }));
});

afterEach(() => {
	vi.useRealTimers();
});

describe('bulk delete', () => {
	it('restores the first item when the second fails, so nothing is deleted', async () => {
		ipc.handle('delete_item', ({ id }) => (id === 'b' ? Promise.reject({ code: 'internal', message: 'disk full' }) : null));
		ipc.handle('restore_item_from_trash', () => null);
		expect(await deleteItems(['a', 'b', 'c'], store)).toBeNull();
		expect(ipc.callsOf('delete_item')).toEqual([{ id: 'a' }, { id: 'b' }]);
		expect(ipc.callsOf('restore_item_from_trash')).toEqual([{ id: 'a' }]);
		expect(texts()).toEqual(['Bulk action failed']);
	});

	it('points to Recently Deleted when an item cannot be put back', async () => {
		ipc.handle('delete_item', ({ id }) => (id === 'c' ? Promise.reject('gone') : null));
		ipc.handle('restore_item_from_trash', ({ id }) => (id === 'a' ? Promise.reject('busy') : null));
		await deleteItems(['a', 'b', 'c'], store);
		expect(ipc.callsOf('restore_item_from_trash')).toEqual([{ id: 'b' }, { id: 'a' }]);
		const notice = get(notices)[0];
		expect(notice.text).toBe('1 item is still in Recently Deleted. Restore it from there.');
		notice.action!.run();
		expect(get(vaultUi).view).toBe('trash');
		vaultUi.update((v) => ({ ...v, view: 'items' }));
	});

	it('deletes each item once, drops the selection and offers undo that brings one item back selected', async () => {
		ipc.handle('delete_item', () => null);
		ipc.handle('restore_item_from_trash', () => null);
		store.selectItem('b');
		expect(await deleteItems(['b', 'b'], store)).toEqual(['b']);
		expect(ipc.callsOf('delete_item')).toEqual([{ id: 'b' }]);
		expect(store.value.selectedItemId).toBeNull();
		const notice = get(notices).find((n) => n.action)!;
		expect(notice.text).toBe('Deleted "Item b"');
		notice.action!.run();
		await vi.waitFor(() => expect(texts()).toContain('Restored'));
		expect(ipc.callsOf('restore_item_from_trash')).toEqual([{ id: 'b' }]);
		expect(store.value.selectedItemId).toBe('b');
	});

	it('runs one delete at a time', async () => {
		const held = ipc.deferred();
		ipc.handle('delete_item', () => held.promise);
		const first = deleteItems(['a'], store);
		expect(await deleteItems(['b'], store)).toBeNull();
		held.resolve(null);
		await first;
		expect(ipc.callsOf('delete_item')).toEqual([{ id: 'a' }]);
	});
});

describe('undo of a delete', () => {
	it('is no longer offered six seconds later', async () => {
		vi.useFakeTimers();
		ipc.handle('delete_item', () => null);
		await deleteItems(['a', 'c'], store);
		expect(get(notices).find((n) => n.action)?.text).toBe('Deleted 2 items');
		vi.advanceTimersByTime(UNDO_MS - 1);
		expect(get(notices).some((n) => n.action)).toBe(true);
		vi.advanceTimersByTime(1);
		expect(get(notices).some((n) => n.action)).toBe(false);
	});

	it('answers that the action is gone after a lock', async () => {
		ipc.handle('delete_item', () => null);
		ipc.handle('restore_item_from_trash', () => null);
		await deleteItems(['a'], store);
		const undo = get(notices).find((n) => n.action)!;
		store.applyLocked();
		undo.action!.run();
		await vi.waitFor(() => expect(texts()).toContain('This action is no longer available.'));
		expect(ipc.callsOf('restore_item_from_trash')).toEqual([]);
	});
});

describe('favourites and moves', () => {
	it('saves each item read fresh with its time as the precondition and keeps the failed ones', async () => {
		ipc.handle('get_item', ({ id }) => fullItem(id));
		ipc.handle('save_item', ({ item }) => (item.id === 'b' ? Promise.reject({ code: 'sync_conflict', message: 'Sync conflict: item b' }) : null));
		const outcome = await bulkUpdate(['a', 'b', 'c'], { favorite: true }, store);
		expect(outcome).toEqual({ succeeded: ['a', 'c'], failed: ['b'] });
		const saves = ipc.callsOf('save_item') as { item: VaultItem; expectedUpdatedAt: string }[];
		expect(saves.map((s) => [s.item.id, s.item.favorite, s.expectedUpdatedAt])).toEqual([
			['a', true, fullItem('a').updated_at],
			['b', true, fullItem('b').updated_at],
			['c', true, fullItem('c').updated_at]
		]);
		expect(texts()).toEqual(['2 updated, 1 failed. Retry the remaining selection.']);
	});

	it.each([
		[[], 'Moved 3 items'],
		[['a', 'b', 'c'], 'Bulk action failed']
	])('reports a bulk move where %j fail', async (failing, text) => {
		ipc.handle('get_item', ({ id }) => fullItem(id));
		ipc.handle('save_item', ({ item }) => ((failing as string[]).includes(item.id) ? Promise.reject('no') : null));
		await bulkUpdate(['a', 'b', 'c'], { folderId: 'f' }, store);
		expect(texts()).toEqual([text]);
	});

	it('moves one item, names the collection, and leaves an item in its own collection alone', async () => {
		ipc.handle('get_item', ({ id }) => fullItem(id));
		ipc.handle('save_item', () => null);
		await moveItem('a', 'f', store);
		expect(texts()).toEqual(['Moved to Work']);
		expect(ipc.callsOf('save_item')[0]).toMatchObject({ item: { folder_id: 'f' }, expectedUpdatedAt: fullItem('a').updated_at });
		ipc.handle('get_item', ({ id }) => fullItem(id, { folder_id: 'f' }));
		await moveItem('a', 'f', store);
		expect(ipc.callsOf('save_item')).toHaveLength(1);
	});

	it('guards a drag-and-drop move with the time of the item read, like every other move', async () => {
		ipc.handle('get_item', ({ id }) => fullItem(id));
		ipc.handle('save_item', () => Promise.reject({ code: 'sync_conflict', message: 'Sync conflict: item a' }));
		await dropItemOnFolder('a', 'f', store);
		expect(ipc.callsOf('save_item')).toEqual([{ item: { ...fullItem('a'), folder_id: 'f' }, expectedUpdatedAt: fullItem('a').updated_at }]);
		expect(texts()).toEqual([sentences(translate('collection.operation_failed'), translate('errors.sync_conflict'))]);
	});

	it('nests a dragged collection but never inside itself or its own subcollection', async () => {
		store.applyUnlockResult('ann@example.com', {
			items: [],
			folders: [
				{ id: 'p', name: 'Parent', parent_id: null },
				{ id: 'c', name: 'Child', parent_id: 'p' },
				{ id: 'o', name: 'Other', parent_id: null }
			]
		});
		ipc.handle('update_folder', () => null);
		expect(await dropFolderOnFolder('p', 'p', store)).toBe(false);
		expect(await dropFolderOnFolder('p', 'c', store)).toBe(false);
		expect(await dropFolderOnFolder('p', 'o', store)).toBe(true);
		expect(ipc.callsOf('update_folder')).toEqual([{ id: 'p', newName: 'Parent', newParentId: 'o' }]);
	});
});

describe('copying', () => {
	it.each([
		[{}, 20],
		[{ clear_clipboard: 'false', clipboard_clear_delay: '60' }, 0],
		[{ clear_clipboard: 'true', clipboard_clear_delay: '120' }, 120],
		[{ clipboard_clear_delay: 'soon' }, 20],
		[{ clipboard_clear_delay: '' }, 20],
		[{ clipboard_clear_delay: '-5' }, 20],
		[{ clipboard_clear_delay: '99999999999999999999' }, 20],
		[{ clipboard_clear_delay: '0' }, 0]
	])('settings %j clear hidden values after %i s', async (settings, secs) => {
		ipc.handle('get_setting', ({ key }) => (settings as Record<string, string>)[key] ?? null);
		expect(await clipboardDelay()).toBe(secs);
	});

	it('copies a hidden value with the delay and a visible one without', async () => {
		ipc.handle('get_setting', ({ key }) => (key === 'clipboard_clear_delay' ? '60' : null));
		ipc.handle('clipboard_copy', () => null);
		const item = fullItem('a', {
			sections: [
				{
					id: 's',
					label: '',
					fields: [
						{ id: '1', label: 'Username', field_type: 'text', value: 'ann', hidden: false },
						{ id: '2', label: 'Password', field_type: 'password', value: 'hunter2', hidden: true },
						{ id: '3', label: 'TOTP', field_type: 'totp', value: 'otpauth://totp/x?secret=ABC', hidden: false }
					]
				}
			]
		});
		ipc.handle('generate_totp', () => '123 456');
		const look = lookAt(item);
		await copyFromLook(look, 'username');
		await copyFromLook(look, 'password');
		await copyFromLook(look, 'totp');
		expect(ipc.callsOf('clipboard_copy')).toEqual([
			{ text: 'ann', clearAfterSecs: 0 },
			{ text: 'hunter2', clearAfterSecs: 60 },
			{ text: '123456', clearAfterSecs: 60 }
		]);
		expect(texts()).toEqual(['Username copied', 'Password copied. Will clear from the clipboard in 60s', 'One-time password copied. Will clear from the clipboard in 60s']);
	});

	it('copies with the shortcut under the same delay rule as every other hidden value', async () => {
		ipc.handle('get_setting', ({ key }) => (key === 'clear_clipboard' ? 'false' : null));
		ipc.handle('clipboard_copy', () => null);
		ipc.handle('get_item', () => fullItem('a', { sections: [{ id: 's', label: '', fields: [{ id: 'p', label: 'Password', field_type: 'password', value: 'pw', hidden: true }] }] }));
		await copySelectedPassword('a', store);
		expect(ipc.callsOf('clipboard_copy')).toEqual([{ text: 'pw', clearAfterSecs: 0 }]);
		ipc.handle('get_item', () => fullItem('b'));
		await copySelectedPassword('b', store);
		expect(texts()).toEqual(['Password copied', 'No password field']);
		// An unreadable delay clears after the default, as every other copy does.
		ipc.handle('get_setting', ({ key }) => (key === 'clipboard_clear_delay' ? 'later' : null));
		ipc.handle('get_item', () => fullItem('a', { sections: [{ id: 's', label: '', fields: [{ id: 'p', label: 'Password', field_type: 'password', value: 'pw', hidden: true }] }] }));
		await copySelectedPassword('a', store);
		expect(ipc.callsOf('clipboard_copy').at(-1)).toEqual({ text: 'pw', clearAfterSecs: 20 });
	});

	it('finds the username, the extra field and the website as the menu offers them', () => {
		const f = (id: string, label: string, field_type: string, value: string, hidden = false) => ({ id, label, field_type, value, hidden });
		const card = lookAt(
			fullItem('a', {
				item_type: 'credit_card',
				sections: [{ id: 's', label: '', fields: [f('1', 'Cardholder', 'text', 'Ann'), f('2', 'Card Number', 'text', '4111', true), f('3', 'Site', 'url', 'https://bank.example', true), f('4', 'Web', 'url', 'bank.example')] }]
			})
		);
		expect([card.username?.id, card.extra?.id, card.website?.id, card.password]).toEqual(['1', '2', '4', null]);
		const login = lookAt(fullItem('b', { sections: [{ id: 's', label: '', fields: [f('1', 'Note', 'text', 'x'), f('2', 'E-mail', 'email', 'a@b.c')] }] }));
		expect([login.username?.id, login.extra]).toEqual(['2', null]);
	});
});

describe('sync in the vault window', () => {
	let stop: () => void;
	beforeEach(() => {
		stop = startSyncWindow(store);
		clearReauth();
		sync.update((s) => ({ ...s, state: 'not_configured', conflicts: [], errorMessage: null }));
	});
	afterEach(() => stop());

	const t = (key: string, p?: Record<string, string | number>) => `${key}${p ? JSON.stringify(p) : ''}`;

	it('shows the indicator in its order of precedence and hides it while sync is not set up', async () => {
		ipc.handle('get_sync_status', () => ({ state: 'not_configured' }));
		await loadStatus(store);
		expect(indicatorOf(get(syncWindow), get(sync), t).hidden).toBe(true);
		const cases: [Record<string, unknown>, string][] = [
			[{ state: 'error', error_message: 'Server said no' }, 'Server said no'],
			[{ state: 'offline', error_message: 'No route' }, 'sync.offline'],
			[{ state: 'syncing' }, 'sync.syncing'],
			[{ state: 'idle', pending_changes: 2, last_sync: 'T' }, 'sync.pending_count{"count":2}'],
			[{ state: 'idle', last_sync: 'T' }, 'sync.last_sync{"time":"T"}'],
			[{ state: 'idle' }, 'sync.not_synced_yet']
		];
		for (const [status, text] of cases) {
			ipc.handle('get_sync_status', () => status);
			await loadStatus(store);
			expect(indicatorOf(get(syncWindow), get(sync), t).text, JSON.stringify(status)).toBe(text);
		}
		ipc.handle('get_sync_status', () => Promise.reject({ code: 'internal', message: 'Command get_sync_status not found' }));
		await loadStatus(store);
		expect(indicatorOf(get(syncWindow), get(sync), t)).toMatchObject({ hidden: false, text: 'sync.status_unavailable', action: 'status' });
	});

	it('refuses a status in an unknown state and a conflict list with a malformed entry', async () => {
		ipc.handle('get_sync_status', () => ({ state: 'idle' }));
		await loadStatus(store);
		ipc.handle('get_sync_status', () => ({ state: 'confused' }));
		await loadStatus(store);
		expect(get(sync).state).toBe('idle');
		ipc.handle('get_conflicts', () => [{ item_id: 'a', detected_at: 'x' }, { item_id: 7 }]);
		await loadConflicts(store);
		expect(get(sync).conflicts).toEqual([]);
		expect(get(syncWindow).conflictsError).toBe("Couldn't load the sync conflicts.");
	});

	it('switches to re-authentication on an expired answer, once per reason, and leaves it when sync works again', async () => {
		ipc.handle('sync_now', () => Promise.reject({ code: 'auth_expired', message: 'Auth expired' }));
		await syncNow(store);
		expect(get(sync).reauth?.reason).toBe('expired');
		needReauth('logged_out', 'Logged out: revoked');
		expect(texts()).toEqual(['Authentication expired. Please re-login.']);
		const held = ipc.deferred();
		ipc.handle('get_sync_status', () => held.promise);
		const late = loadStatus(store);
		needReauth('key_change');
		held.resolve({ state: 'idle' });
		await late;
		// The answer was asked for before the key change and is dropped.
		expect(get(sync).reauth?.reason).toBe('key_change');
		ipc.handle('get_sync_status', () => ({ state: 'idle' }));
		await loadStatus(store);
		expect(get(sync).reauth).toBeNull();
	});

	it('opens the conflict dialog by itself only for a new set of conflicts with pending changes', () => {
		const a = [{ item_id: 'a', detected_at: '1' }];
		expect(shouldAutoOpen(true, a, 1, null)).toBe(true);
		expect(shouldAutoOpen(true, a, 0, null)).toBe(false);
		expect(shouldAutoOpen(false, a, 1, null)).toBe(false);
		expect(shouldAutoOpen(true, a, 1, conflictSetKey(a))).toBe(false);
		expect(shouldAutoOpen(true, [...a, { item_id: 'b', detected_at: '2' }], 1, conflictSetKey(a))).toBe(true);
	});
});

describe('the window shortcuts', () => {
	const base = { unlocked: true, lockShortcut: true, overlayOpen: false, quickSearchOpen: false, textSelected: false };
	const key = (k: string, extra: Partial<KeyboardEvent> = {}) => ({ key: k, metaKey: false, ctrlKey: true, altKey: false, shiftKey: false, repeat: false, isComposing: false, ...extra });
	it.each([
		[key('l'), base, 'lock'],
		[key('l'), { ...base, lockShortcut: false }, null],
		[key('k'), { ...base, overlayOpen: true }, null],
		[key('k'), { ...base, overlayOpen: true, quickSearchOpen: true }, 'quick_search'],
		[key(','), base, 'settings'],
		[key('n', { metaKey: true, ctrlKey: false }), base, 'new_item'],
		[key('e'), { ...base, overlayOpen: true }, null],
		[key('f'), base, 'focus_filter'],
		[key('g'), base, 'generator'],
		[key('C', { shiftKey: true }), base, 'copy_password'],
		[key('C', { shiftKey: true }), { ...base, textSelected: true }, null],
		[key('n', { altKey: true }), base, null],
		[key('n', { repeat: true }), base, null],
		[key('n', { isComposing: true }), base, null],
		[key('n', { ctrlKey: false }), base, null],
		[key('n'), { ...base, unlocked: false }, null]
	])('%j in %j does %s', (e, ctx, action) => {
		expect(shortcutFor(e, ctx)).toBe(action);
	});
});

describe('the notification centre', () => {
	it('lists conflicts and a ready update newest first, and counts what is unread', () => {
		const list = buildEntries(
			[
				{ item_id: 'a', detected_at: '2026-01-01T00:00:00Z', local: { name: 'Old' } },
				{ item_id: 'b', detected_at: '2026-03-01T00:00:00Z', local: null, remote: { name: 'Remote only' } }
			],
			{ ready: true, version: '1.2.0', since: Date.parse('2026-02-01T00:00:00Z') },
			[]
		);
		expect(list.map((e) => [e.kind, e.itemName ?? null])).toEqual([
			['sync_conflict', 'Remote only'],
			['update_ready', null],
			['sync_conflict', 'Old']
		]);
	});

	it('keeps at most twenty passing entries, newest first', () => {
		clearNotifications();
		for (let i = 0; i < TRANSIENT_LIMIT + 3; i++) addTransient(`note ${i}`, null, i);
		const list = get(entries).filter((e) => e.kind === 'transient');
		expect(list).toHaveLength(TRANSIENT_LIMIT);
		expect(list[0].title).toBe(`note ${TRANSIENT_LIMIT + 2}`);
		expect(get(unreadCount)).toBe(TRANSIENT_LIMIT);
		markAllRead();
		expect(get(unreadCount)).toBe(0);
		clearNotifications();
	});
});

describe('the collections dialog', () => {
	it('creates under a parent, moves on edit, and refuses an empty name', async () => {
		ipc.handle('create_folder', () => 'new-id');
		ipc.handle('update_folder', () => null);
		expect(await saveCollection({ id: null, name: '  Clients ', parentId: 'f' }, store)).toBe('new-id');
		expect(await saveCollection({ id: 'f', name: 'Work', parentId: null }, store)).toBe('f');
		expect(await saveCollection({ id: null, name: '   ', parentId: null }, store)).toBeNull();
		expect(ipc.callsOf('create_folder')).toEqual([{ name: 'Clients', parentId: 'f' }]);
		expect(ipc.callsOf('update_folder')).toEqual([{ id: 'f', newName: 'Work', newParentId: null }]);
		expect(texts()).toEqual(['Collection created', 'Collection updated']);
	});
});
