// The e-mail verification banner: shown while the cloud account's address is not verified.

import { get, writable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, invokeBackground } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';

export const verifyBanner = writable<{ shown: boolean; busy: boolean }>({ shown: false, busy: false });

export const CODE_LENGTH = 6;

/**
 * Asks the cloud whether the address is verified; without a cloud session nothing shows. Asked
 * when the vault opens and after syncs, never by the person: a background call, so that the
 * re-check cannot keep an untouched vault from locking itself.
 */
export async function checkVerification(store: AppStore = app): Promise<void> {
	const token = store.capture();
	try {
		const info = await invokeBackground('get_account_info');
		if (store.isCurrent(token)) verifyBanner.set({ shown: info?.email_verified === false, busy: false });
	} catch {
		if (store.isCurrent(token)) verifyBanner.set({ shown: false, busy: false });
	}
}

/** How often, at most, a shown banner asks the account again. */
export const RECHECK_MS = 60_000;

/**
 * The address may be verified on another device: while the banner shows, a cloud session that
 * syncs asks the account again (at most once a minute), and the banner follows its answer.
 */
export function recheckOnSync(store: AppStore = app, now: () => number = Date.now): (state: string) => void {
	let last = -Infinity;
	return (state) => {
		if (state !== 'idle' || !get(verifyBanner).shown || get(verifyBanner).busy) return;
		const at = now();
		if (at - last < RECHECK_MS) return;
		last = at;
		void checkVerification(store);
	};
}

export async function submitCode(code: string, store: AppStore = app): Promise<boolean> {
	const clean = code.trim();
	if (clean.length !== CODE_LENGTH) return false;
	const token = store.capture();
	verifyBanner.update((b) => ({ ...b, busy: true }));
	try {
		await invoke('verify_email', { code: clean });
	} catch (err) {
		if (store.isCurrent(token)) {
			notify('error', failureText(err, 'verify.failed'));
			verifyBanner.update((b) => ({ ...b, busy: false }));
		}
		return false;
	}
	if (!store.isCurrent(token)) return false;
	verifyBanner.set({ shown: false, busy: false });
	notify('success', translate('verify.success'));
	return true;
}

export async function resend(store: AppStore = app): Promise<void> {
	const token = store.capture();
	try {
		await invoke('resend_verification_email');
		if (store.isCurrent(token)) notify('success', translate('verify.resent'));
	} catch (err) {
		if (store.isCurrent(token)) {
			notify('error', failureText(err, 'verify.resend_failed'));
		}
	}
}

export function dismissBanner(): void {
	verifyBanner.set({ shown: false, busy: false });
}
