import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { translate } from '$lib/i18n';

// The shell's event channel cannot refuse a listener; to reach the store's handling of a failed
// registration, this file wraps `listen` to refuse chosen events and to count live listeners.
const listening = vi.hoisted(() => ({ refuse: new Set<string>(), live: new Map<string, number>() }));
vi.mock('$lib/ipc', async (importOriginal) => {
	const real = await importOriginal<typeof import('$lib/ipc')>();
	const listen: typeof real.listen = async (event, handler) => {
		if (listening.refuse.has(event)) throw new Error(`cannot listen to ${event}`);
		const unlisten = await real.listen(event, handler);
		listening.live.set(event, (listening.live.get(event) ?? 0) + 1);
		let once = false;
		return () => {
			if (!once) listening.live.set(event, (listening.live.get(event) ?? 1) - 1);
			once = true;
			unlisten();
		};
	};
	return { ...real, listen };
});
const liveListeners = (event?: string) =>
	event === undefined ? [...listening.live.values()].reduce((a, b) => a + b, 0) : (listening.live.get(event) ?? 0);

const { AppStore } = await import('$lib/stores/app');

const snapshot = (ids: string[], folders: string[] = []) => ({
	items: ids.map((id) => ({ id, name: id, item_type: 'Login', tags: id === 'tagged' ? ['work'] : [] })),
	folders: folders.map((id) => ({ id, name: id, parent_id: null }))
});

const stores: InstanceType<typeof AppStore>[] = [];
function newStore() {
	const store = new AppStore();
	stores.push(store);
	return store;
}

beforeEach(() => {
	ipc.reset({ record_frontend_event: () => null });
	listening.refuse.clear();
});
afterEach(() => {
	for (const store of stores.splice(0)) store.dispose();
});

describe('start-up view selection', () => {
	const cases: [string, () => unknown, string][] = [
		['first run', () => 'first_run', 'first_run'],
		['locked', () => 'locked', 'locked'],
		['unlocked', () => 'unlocked', 'unlocked'],
		['unknown answer', () => 'sleeping', 'startup_error'],
		['non-text answer', () => ({ status: 'locked' }), 'startup_error'],
		[
			'failure',
			() => {
				throw { code: 'internal', message: 'x' };
			},
			'startup_error'
		]
	];
	it.each(cases)('%s', async (_name, status, view) => {
		ipc.handle('get_app_status', status);
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => snapshot(['a', 'b']));
		const store = newStore();
		expect(store.value.appView).toBe('loading');
		await store.init();
		expect(store.value.appView).toBe(view);
		if (view === 'unlocked') {
			expect(store.value.email).toBe('ann@example.com');
			expect(store.value.items.map((i) => i.id)).toEqual(['a', 'b']);
		} else {
			expect(ipc.callsOf('get_vault_snapshot')).toHaveLength(0);
		}
	});

	it('goes to the start-up error when the snapshot of an unlocked vault cannot be read', async () => {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => Promise.reject({ code: 'vault_locked', message: 'locked' }));
		const store = newStore();
		await store.init();
		expect(store.value.appView).toBe('startup_error');
	});

	it('removes the registered listeners when one registration fails', async () => {
		listening.refuse.add('sync-updated');
		ipc.handle('get_app_status', () => 'locked');
		const store = newStore();
		await store.init();
		expect(store.value.appView).toBe('startup_error');
		expect(liveListeners()).toBe(0);
		expect(ipc.callsOf('get_app_status')).toHaveLength(0);
	});

	it('retries from the start-up error without doubling its listeners', async () => {
		let answer = 'broken';
		ipc.handle('get_app_status', () => answer);
		const store = newStore();
		await store.init();
		expect(store.value.appView).toBe('startup_error');
		answer = 'locked';
		await store.init();
		expect(store.value.appView).toBe('locked');
		expect(liveListeners('auto-lock')).toBe(1);
	});
});

describe('late answers', () => {
	it('drops a start-up answer that arrives after a newer start-up', async () => {
		const slow = ipc.deferred();
		let first = true;
		ipc.handle('get_app_status', () => (first ? ((first = false), slow.promise) : 'first_run'));
		const store = newStore();
		const stale = store.init();
		await vi.waitFor(() => expect(ipc.callsOf('get_app_status')).toHaveLength(1));
		await store.init();
		slow.resolve('locked');
		await stale;
		expect(store.value.appView).toBe('first_run');
	});

	it('drops a snapshot reload that was running when the vault locked', async () => {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => snapshot(['a']));
		const store = newStore();
		await store.init();
		const slow = ipc.deferred();
		ipc.handle('get_vault_snapshot', () => slow.promise);
		const running = store.refresh();
		ipc.fire('auto-lock');
		slow.resolve(snapshot(['a', 'secret']));
		await running;
		expect(store.value.appView).toBe('locked');
		expect(store.value.items).toEqual([]);
	});

	it('still reloads for the new session when a stale reload ends after lock and unlock', async () => {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => snapshot(['a']));
		const store = newStore();
		await store.init();
		const slow = ipc.deferred();
		ipc.handle('get_vault_snapshot', () => slow.promise);
		const running = store.refresh();
		ipc.fire('auto-lock');
		store.applyUnlockResult('ann@example.com', snapshot(['a']));
		ipc.handle('get_vault_snapshot', () => snapshot(['a', 'new']));
		const asked = store.refresh();
		slow.resolve(snapshot(['stale']));
		await Promise.all([running, asked]);
		expect(store.value.items.map((item) => item.id)).toEqual(['a', 'new']);
		expect(store.value.refreshing).toBe(false);
	});

	it('drops an answer made before an unlock was taken over', async () => {
		const store = newStore();
		store.setView('locked');
		const token = store.capture();
		store.applyUnlockResult('ann@example.com', snapshot(['a']));
		expect(store.isCurrent(token)).toBe(false);
		expect(store.generation).toBe(1);
	});
});

describe('snapshot reload', () => {
	async function unlockedStore() {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => snapshot(['a', 'b', 'tagged'], ['f1']));
		const store = newStore();
		await store.init();
		ipc.calls.length = 0;
		return store;
	}

	it('makes two backend calls at most for reloads asked for together', async () => {
		const store = await unlockedStore();
		const gate = ipc.deferred();
		ipc.handle('get_vault_snapshot', async () => {
			await gate.promise;
			return snapshot(['a']);
		});
		const all = Promise.all([store.refresh(), store.refresh(), store.refresh()]);
		gate.resolve(null);
		await all;
		expect(ipc.callsOf('get_vault_snapshot')).toHaveLength(2);
		expect(store.value.refreshing).toBe(false);
	});

	it('repairs the navigation when items, folders or tags vanish', async () => {
		const store = await unlockedStore();
		store.selectItem('b');
		store.selectItem('a');
		store.state.update((s) => ({ ...s, activeCategory: 'folder', activeFolderId: 'f1' }));
		ipc.handle('get_vault_snapshot', () => snapshot(['a']));
		await store.refresh();
		expect(store.value.selectedItemId).toBe('a');
		expect(store.value.recentItemIds).toEqual(['a']);
		expect(store.value.activeCategory).toBe('all');
		expect(store.value.activeFolderId).toBeNull();
	});

	it('keeps a tag filter while an item still carries the tag', async () => {
		const store = await unlockedStore();
		store.state.update((s) => ({ ...s, activeCategory: 'tag', activeTagName: 'work' }));
		await store.refresh();
		expect(store.value.activeTagName).toBe('work');
		ipc.handle('get_vault_snapshot', () => snapshot(['a']));
		await store.refresh();
		expect(store.value.activeTagName).toBeNull();
		expect(store.value.activeCategory).toBe('all');
	});

	it('stores a failure as the refresh error and keeps the items', async () => {
		const store = await unlockedStore();
		ipc.handle('get_vault_snapshot', () => Promise.reject({ code: 'database_error', message: 'disk I/O error' }));
		await store.refresh();
		// The interface's sentence for the kind, never the database's own words.
		expect(store.value.refreshError).toBe(translate('errors.database_error'));
		expect(store.value.items).toHaveLength(3);
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(1);
	});

	it('does nothing unless unlocked', async () => {
		ipc.handle('get_app_status', () => 'locked');
		const store = newStore();
		await store.init();
		await store.refresh();
		expect(ipc.callsOf('get_vault_snapshot')).toHaveLength(0);
	});

	it.each(['vault-key-material-ready', 'sync-updated', 'vault-changed'])('shows what %s brings in the open list', async (event) => {
		const store = await unlockedStore();
		ipc.handle('get_vault_snapshot', () => snapshot(['a', 'saved by the extension'], []));
		ipc.fire(event);
		await vi.waitFor(() => expect(store.value.items.map((i) => i.id)).toContain('saved by the extension'));
	});
});

describe('locking', () => {
	it('auto-lock clears the vault from the state', async () => {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		ipc.handle('get_vault_snapshot', () => snapshot(['a'], ['f']));
		const store = newStore();
		await store.init();
		store.selectItem('a');
		store.state.update((s) => ({ ...s, searchQuery: 'bank', activeCategory: 'favorites' }));
		const hook = vi.fn();
		store.onLock(hook);
		ipc.fire('auto-lock');
		expect(store.value).toMatchObject({
			appView: 'locked',
			items: [],
			folders: [],
			selectedItemId: null,
			recentItemIds: [],
			searchQuery: '',
			activeCategory: 'all'
		});
		expect(hook).toHaveBeenCalledOnce();
	});

	it('lock calls the command and then shows the locked state, even when the command fails', async () => {
		ipc.handle('lock', () => Promise.reject('gone'));
		const store = newStore();
		store.applyUnlockResult('ann@example.com', snapshot(['a']));
		await store.lock();
		expect(ipc.callsOf('lock')).toHaveLength(1);
		expect(store.value.appView).toBe('locked');
	});

	// The program announces the lock the lock command made, before or after its answer: an
	// unlock begun on the lock screen in between is not dropped, and the next lock the
	// program announces on its own still locks.
	it.each([['announced before the answer'], ['announced after the answer']])(
		'a manual lock %s is applied once',
		async (order) => {
			ipc.handle('get_app_status', () => 'unlocked');
			ipc.handle('get_account_email', () => 'ann@example.com');
			ipc.handle('get_vault_snapshot', () => snapshot(['a']));
			const answer = ipc.deferred();
			ipc.handle('lock', () => answer.promise);
			const store = newStore();
			await store.init();
			const locking = store.lock();
			if (order === 'announced before the answer') ipc.fire('auto-lock');
			else answer.resolve(null);
			await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
			const unlocking = store.capture();
			if (order === 'announced before the answer') answer.resolve(null);
			else ipc.fire('auto-lock');
			await locking;
			expect(store.isCurrent(unlocking)).toBe(true);
			store.applyUnlockResult('ann@example.com', snapshot(['a']));
			ipc.fire('auto-lock');
			expect(store.value.appView).toBe('locked');
		}
	);

	it('a lock announced without an account keeps the welcome view', async () => {
		ipc.handle('get_app_status', () => 'first_run');
		const store = newStore();
		await store.init();
		ipc.fire('auto-lock');
		expect(store.value.appView).toBe('first_run');
	});

	it('a lock announced during start-up reads the status again', async () => {
		const slow = ipc.deferred();
		let first = true;
		ipc.handle('get_app_status', () => (first ? ((first = false), slow.promise) : 'locked'));
		const store = newStore();
		const starting = store.init();
		await vi.waitFor(() => expect(ipc.callsOf('get_app_status')).toHaveLength(1));
		ipc.fire('auto-lock');
		slow.resolve('unlocked');
		await starting;
		await vi.waitFor(() => expect(store.value.appView).toBe('locked'));
	});

	it('keeps the recent list at five, newest first', () => {
		const store = newStore();
		for (const id of ['1', '2', '3', '4', '5', '6', '3']) store.selectItem(id);
		expect(store.value.recentItemIds).toEqual(['3', '6', '5', '4', '2']);
	});
});
