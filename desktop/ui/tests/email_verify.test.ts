import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import * as ipc from './mock_ipc';

import { AppStore } from '$lib/stores/app';
import { checkVerification, recheckOnSync, RECHECK_MS, verifyBanner } from '$lib/vault/email_verify';

const snapshot = { items: [], folders: [] };

describe('the e-mail verification banner', () => {
	let verified = false;
	beforeEach(() => {
		verified = false;
		ipc.reset({ get_account_info: () => ({ email_verified: verified }) });
		verifyBanner.set({ shown: false, busy: false });
	});

	// Verified on another device: the banner here goes once a sync shows the session works,
	// asking at most once a minute, and never while it is hidden.
	it('follows the account state as the cloud session syncs', async () => {
		const store = new AppStore();
		store.applyUnlockResult('a@b.co', snapshot);
		await checkVerification(store);
		expect(get(verifyBanner).shown).toBe(true);
		let clock = 0;
		const recheck = recheckOnSync(store, () => clock);
		recheck('idle');
		await Promise.resolve();
		expect(ipc.callsOf('get_account_info')).toHaveLength(2);
		verified = true;
		clock += RECHECK_MS - 1;
		recheck('idle');
		recheck('offline');
		expect(ipc.callsOf('get_account_info')).toHaveLength(2);
		clock += 1;
		recheck('idle');
		await settle();
		expect(get(verifyBanner).shown).toBe(false);
		clock += RECHECK_MS;
		recheck('idle');
		expect(ipc.callsOf('get_account_info')).toHaveLength(3);
		// None of these was the person's doing: none may hold the auto-lock off.
		expect(ipc.calls.filter((c) => c.name === 'get_account_info' && !c.background)).toEqual([]);
	});
});

async function settle(): Promise<void> {
	for (let i = 0; i < 5; ++i) await Promise.resolve();
}
