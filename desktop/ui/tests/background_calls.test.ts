// The calls the page makes on its own (a timer, an event) are marked as background calls, which
// the shell never counts as the person's activity: a window left open must not hold auto-lock
// off. The calls a person causes stay unmarked.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { invoke, invokeBackground } from '$lib/ipc';
import { reloadSync } from '$lib/stores/sync';
import { reloadSyncState } from '$lib/vault/sync_window';
import { TotpTicker } from '$lib/item/totp';
import { newIconCache, siteIcon } from '$lib/vault/favicons';
import { readItem } from '$lib/vault/item_ops';
import { AppStore } from '$lib/stores/app';

const marked = (names: string[]) =>
	Object.fromEntries(names.map((name) => [name, ipc.calls.filter((c) => c.name === name).map((c) => c.background)]));

beforeEach(() => {
	ipc.reset({
		get_sync_status: () => ({ state: 'idle' }),
		get_conflicts: () => [],
		generate_totp: () => '123456',
		get_totp_remaining: () => 20,
		get_favicon: () => null,
		get_item: () => ({ id: 'a' }),
		record_frontend_event: () => null
	});
});

describe('background calls', () => {
	it('carry the background mark on the channel, and only they do', async () => {
		await invoke('get_sync_status');
		await invokeBackground('get_sync_status');
		expect(marked(['get_sync_status'])).toEqual({ get_sync_status: [false, true] });
	});

	const cases: [string, () => Promise<unknown>, Record<string, boolean[]>][] = [
		['the sync reload after an event', () => reloadSync(true), { get_sync_status: [true], get_conflicts: [true] }],
		['the sync reload a person asks for', () => reloadSync(), { get_sync_status: [false], get_conflicts: [false] }],
		['the notification refresh', () => reloadSyncState(undefined, true), { get_sync_status: [true], get_conflicts: [true] }],
		['opening the notifications', () => reloadSyncState(), { get_sync_status: [false], get_conflicts: [false] }],
		['a site icon for a drawn row', () => siteIcon(newIconCache(), 'example.com'), { get_favicon: [true] }],
		['re-reading the shown item after a sync', () => readItem('a', true), { get_item: [true] }],
		['opening an item', () => readItem('a'), { get_item: [false] }]
	];
	it.each(cases)('%s', async (_what, act, expected) => {
		await act();
		expect(marked(Object.keys(expected))).toEqual(expected);
	});

	it('marks every tick of the one-time codes', async () => {
		vi.useFakeTimers();
		try {
			const ticker = new TotpTicker();
			ticker.start([{ id: 't', uri: 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP' }]);
			await vi.advanceTimersByTimeAsync(2500);
			ticker.stop();
			const ticks = ipc.calls.filter((c) => c.name === 'generate_totp' || c.name === 'get_totp_remaining');
			expect(ticks.length).toBeGreaterThanOrEqual(4);
			expect(ticks.every((c) => c.background)).toBe(true);
		} finally {
			vi.useRealTimers();
		}
	});

	it('reloads the snapshot for an event in the background, unless a person asked for a reload too', async () => {
		ipc.handle('get_app_status', () => 'unlocked');
		ipc.handle('get_account_email', () => 'ann@example.com');
		const gate = ipc.deferred();
		let first = true;
		ipc.handle('get_vault_snapshot', async () => {
			if (!first) await gate.promise;
			first = false;
			return { items: [], folders: [] };
		});
		const store = new AppStore();
		try {
			await store.init();
			ipc.calls.length = 0;
			ipc.fire('sync-updated');
			await vi.waitFor(() => expect(ipc.callsOf('get_vault_snapshot')).toHaveLength(1));
			// While that round runs, one event and one person's reload: the next round is theirs.
			ipc.fire('sync-updated');
			const asked = store.refresh();
			gate.resolve(null);
			await asked;
			await vi.waitFor(() => expect(store.value.refreshing).toBe(false));
			expect(marked(['get_vault_snapshot'])).toEqual({ get_vault_snapshot: [true, false] });
		} finally {
			store.dispose();
		}
	});
});
