// The rule every vault tool follows for its answers: an answer is applied only while the view
// that asked is still open and the vault is still the session it was asked in (no lock, no
// new unlock meanwhile).

import { app, type AppStore } from '$lib/stores/app';

export class ViewSession {
	private closed = false;

	constructor(readonly store: AppStore = app) {}

	/** Remembers the session now; the function answers whether an answer may still be applied. */
	guard(): () => boolean {
		const token = this.store.capture();
		return () => !this.closed && this.store.isCurrent(token);
	}

	get open(): boolean {
		return !this.closed;
	}

	close(): void {
		this.closed = true;
	}
}
