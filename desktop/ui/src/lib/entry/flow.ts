// What the account-entry flows share: one request at a time, answers dropped once the screen
// was left or the interface state changed, the error table, and the rate-limit countdown that
// holds the submit buttons back.

import { get, writable, type Readable, type Writable } from 'svelte/store';
import type { CommandName, ErrorOf, InvokeArgs, ResultOf } from '$lib/commands';
import { commandError, type UiError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import type { AppStore } from '$lib/stores/app';
import { authErrorMessage, rateLimitWait } from './auth_errors';
import { Countdown } from './countdown';
import type { Message } from './message';

export const RATE_LIMIT_TICK_MS = 250;

export interface FlowState {
	busy: boolean;
	message: Message | null;
}

export type Outcome<T, E extends string> =
	| { kind: 'ok'; value: T }
	| { kind: 'error'; error: UiError<E> }
	/** The screen was left or the state changed while the request ran; `error` if it failed. */
	| { kind: 'stale'; error: UiError<E> | null };

export class EntryFlow<S extends FlowState> {
	protected readonly current: Writable<S>;
	readonly state: Readable<S>;
	/** Seconds left of a rate limit the cloud asked for. */
	readonly wait = new Countdown(RATE_LIMIT_TICK_MS);
	protected closed = false;

	constructor(
		initial: S,
		protected readonly store: AppStore
	) {
		this.current = writable(initial);
		this.state = { subscribe: this.current.subscribe };
	}

	protected get value(): S {
		return get(this.current);
	}

	protected patch(changes: Partial<S>): void {
		this.current.update((s) => ({ ...s, ...changes }));
	}

	/** Whether a request may start now. */
	protected get ready(): boolean {
		return !this.closed && !this.value.busy && !this.wait.active;
	}

	protected say(message: Message | null): void {
		this.patch({ message } as Partial<S>);
	}

	/** Runs one request, marking the screen busy and dropping an answer that came too late. */
	protected async call<K extends CommandName>(command: K, ...args: InvokeArgs<K>): Promise<Outcome<ResultOf<K>, ErrorOf<K>>> {
		this.patch({ busy: true, message: null } as Partial<S>);
		const token = this.store.capture();
		let outcome: Outcome<ResultOf<K>, ErrorOf<K>>;
		try {
			outcome = { kind: 'ok', value: await invoke(command, ...args) };
		} catch (err) {
			outcome = { kind: 'error', error: commandError(command, err) };
		}
		if (!this.closed) this.patch({ busy: false } as Partial<S>);
		if (this.closed || !this.store.isCurrent(token)) {
			return { kind: 'stale', error: outcome.kind === 'error' ? outcome.error : null };
		}
		return outcome;
	}

	/** A failure shown through the error table, with its rate-limit wait. */
	protected showFailure(error: UiError): void {
		this.say(authErrorMessage(error));
		const wait = rateLimitWait(error);
		if (wait > 0) this.wait.start(wait);
	}

	/** Cancels a pending server-side flow; its failures do not matter. */
	protected cancel(command: 'cancel_pending_account_recovery' | 'cancel_pending_recovery_code' | 'cancel_pending_password_reset'): void {
		invoke(command).catch(() => {});
	}

	close(): void {
		this.closed = true;
		this.wait.stop();
	}
}
