// The far end of the ipc channel for the tests: a stand-in for the desktop shell. Requests to
// ipc://localhost/<name> are answered by per-test handlers, and events are delivered through
// the page's event entry point, as the shell delivers them. The interface's own ipc module runs
// unchanged above it. Every request is recorded, with whether the page marked it as a background
// call (which the shell never counts as the person's activity). Installed once for every test
// file by tests/setup.ts.

import type { CommandName, RawCommandName } from '$lib/commands';

type Name = CommandName | RawCommandName | `shell:${string}`;
// Handlers may answer anything, wrong shapes included: the interface must cope with them.
type Handler = (args: any) => unknown;

const IPC_BASE = 'ipc://localhost/';

export const calls: { name: string; args: Record<string, unknown>; background: boolean }[] = [];
let handlers: Partial<Record<string, Handler>> = {};

/** What the shell itself does without a test's handler. */
const defaults: Partial<Record<string, Handler>> = {
	// The shell delivers an emitted event to every window, the sender included.
	'shell:emit': (args: { event: string; payload: unknown }) => {
		queueMicrotask(() => fire(args.event, args.payload));
		return null;
	}
};

export function reset(next: Partial<Record<Name, Handler>> = {}): void {
	calls.length = 0;
	handlers = { ...next };
}

export function handle(name: Name, handler: Handler): void {
	handlers[name] = handler;
}

export function callsOf(name: Name): Record<string, unknown>[] {
	return calls.filter((c) => c.name === name).map((c) => c.args);
}

/** Delivers an event to this window as the shell would. */
export function fire(event: string, payload: unknown = null): void {
	(window as unknown as { __corvaneEvent?: (name: string, payload: unknown) => void }).__corvaneEvent?.(event, payload);
}

/** A promise the test settles by hand, for answers that arrive late. */
export function deferred<T = unknown>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

function answer(status: number, value: unknown): Response {
	const body = value === undefined ? '' : JSON.stringify(value);
	// The ipc module reads only these members of an answer.
	return { ok: status >= 200 && status < 300, status, text: () => Promise.resolve(body) } as Response;
}

async function shellFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
	const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
	if (!url.startsWith(IPC_BASE)) return realFetch(input, init);
	const name = decodeURIComponent(url.slice(IPC_BASE.length));
	const body = init?.body;
	const args = typeof body === 'string' ? (JSON.parse(body) as Record<string, unknown>) : (body as unknown as Record<string, unknown>);
	const headers = new Headers(init?.headers);
	calls.push({ name, args, background: headers.get('Corvane-Activity') === 'background' });
	const handler = handlers[name] ?? defaults[name];
	if (!handler) return answer(404, `Command ${name} not found`);
	try {
		return answer(200, (await handler(args)) ?? null);
	} catch (err) {
		return answer(400, err instanceof Error ? err.message : err);
	}
}

let realFetch: typeof fetch = (() => Promise.reject(new TypeError('no network in tests'))) as typeof fetch;

export function install(): void {
	if (typeof globalThis.fetch === 'function') realFetch = globalThis.fetch.bind(globalThis);
	globalThis.fetch = shellFetch as typeof fetch;
}
