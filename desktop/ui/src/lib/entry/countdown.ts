// A wait counted down against the clock, not by counting ticks, so a busy or throttled page
// still ends it on time.

import { get, writable, type Readable } from 'svelte/store';

export class Countdown {
	private readonly left = writable(0);
	private deadline = 0;
	private timer: ReturnType<typeof setInterval> | null = null;

	/** Whole seconds still to wait; 0 when no wait runs. */
	readonly remaining: Readable<number> = { subscribe: this.left.subscribe };

	constructor(private readonly tickMs: number) {}

	get active(): boolean {
		return get(this.left) > 0;
	}

	start(seconds: number): void {
		this.stop();
		if (!(seconds > 0)) return;
		this.deadline = Date.now() + seconds * 1000;
		this.tick();
		this.timer = setInterval(() => this.tick(), this.tickMs);
	}

	stop(): void {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
		this.left.set(0);
	}

	private tick(): void {
		const left = Math.max(0, Math.ceil((this.deadline - Date.now()) / 1000));
		if (left === 0) this.stop();
		else this.left.set(left);
	}
}
