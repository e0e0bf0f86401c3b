// The one-time codes of the shown item, refreshed every second with the seconds left in the
// code's period. The ticks are the window's own doing: opening the item was the person's
// activity, the codes that follow are not (an item left open must not hold auto-lock off).

import { writable, type Readable } from 'svelte/store';
import { invokeBackground } from '$lib/ipc';
import { totpPeriod } from './detail';

export interface TotpView {
	code: string | null;
	remaining: number | null;
	period: number;
	failed: boolean;
}

export const TICK_MS = 1000;

export class TotpTicker {
	private readonly store = writable<Record<string, TotpView>>({});
	private timer: ReturnType<typeof setInterval> | null = null;
	private run = 0;
	private fields: { id: string; uri: string }[] = [];

	get codes(): Readable<Record<string, TotpView>> {
		return { subscribe: this.store.subscribe };
	}

	/** Starts over with these fields (id and otpauth URI); an empty list stops. */
	start(fields: { id: string; uri: string }[]): void {
		this.stop();
		this.fields = fields.filter((f) => f.uri.trim() !== '');
		const initial: Record<string, TotpView> = {};
		for (const f of this.fields) initial[f.id] = { code: null, remaining: null, period: totpPeriod(f.uri), failed: false };
		this.store.set(initial);
		if (this.fields.length === 0) return;
		void this.tick();
		this.timer = setInterval(() => void this.tick(), TICK_MS);
	}

	stop(): void {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
		this.run += 1;
	}

	private async tick(): Promise<void> {
		const run = this.run;
		await Promise.all(
			this.fields.map(async (f) => {
				const period = totpPeriod(f.uri);
				let view: TotpView;
				try {
					const [code, remaining] = await Promise.all([
						invokeBackground('generate_totp', { secretUri: f.uri }),
						invokeBackground('get_totp_remaining', { period })
					]);
					view = { code: String(code), remaining: Number(remaining), period, failed: false };
				} catch {
					view = { code: null, remaining: null, period, failed: true };
				}
				if (run === this.run) this.store.update((all) => ({ ...all, [f.id]: view }));
			})
		);
	}
}

/** A code shown in two halves ("123 456") for reading; copied without the space. */
export function spacedCode(code: string): string {
	const c = code.replace(/\s+/g, '');
	return c.length === 6 || c.length === 8 ? `${c.slice(0, c.length / 2)} ${c.slice(c.length / 2)}` : c;
}
