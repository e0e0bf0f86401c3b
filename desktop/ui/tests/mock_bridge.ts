// Stand-in for the bridge module: commands are answered by per-test handlers and events are
// fired by the test. Every call is recorded.

type Handler = (args: Record<string, unknown>) => unknown;

export const calls: { name: string; args: Record<string, unknown> }[] = [];
let handlers: Record<string, Handler> = {};
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const failingListens = new Set<string>();

export function reset(next: Record<string, Handler> = {}): void {
	calls.length = 0;
	handlers = { ...next };
	listeners.clear();
	failingListens.clear();
}

export function handle(name: string, handler: Handler): void {
	handlers[name] = handler;
}

export function failListen(event: string): void {
	failingListens.add(event);
}

export function callsOf(name: string): Record<string, unknown>[] {
	return calls.filter((c) => c.name === name).map((c) => c.args);
}

export function listenerCount(event?: string): number {
	if (event !== undefined) return listeners.get(event)?.size ?? 0;
	let n = 0;
	for (const set of listeners.values()) n += set.size;
	return n;
}

/** Delivers an event as the shell would. */
export function fire(event: string, payload: unknown = null): void {
	for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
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

export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
	calls.push({ name, args });
	const handler = handlers[name];
	if (!handler) throw `Command ${name} not found`;
	return (await handler(args)) as T;
}

export const invokeRaw = invoke;

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
	if (failingListens.has(event)) throw new Error(`cannot listen to ${event}`);
	let set = listeners.get(event);
	if (!set) listeners.set(event, (set = new Set()));
	const h = handler as (payload: unknown) => void;
	set.add(h);
	return () => {
		listeners.get(event)?.delete(h);
	};
}

export async function emit(event: string, payload: unknown = null): Promise<void> {
	calls.push({ name: 'shell:emit', args: { event, payload } });
	fire(event, payload);
}

export const currentWindow = {
	label: () => 'main' as const,
	show: () => invoke<void>('shell:window_show'),
	unminimize: () => invoke<void>('shell:window_unminimize'),
	setFocus: () => invoke<void>('shell:window_focus'),
	close: () => invoke<void>('shell:window_close'),
	isVisible: () => invoke<boolean>('shell:window_is_visible'),
	isFocused: () => invoke<boolean>('shell:window_is_focused')
};

export const saveDialog = (options: Record<string, unknown> = {}) => invoke<string | null>('shell:dialog_save', options);
export const openDialog = (options: Record<string, unknown> = {}) => invoke<string[] | null>('shell:dialog_open', options);
export const openUrl = (url: string) => invoke<void>('shell:open_url', { url });
export const checkForUpdate = () => invoke('shell:update_check');
export async function downloadAndInstallUpdate(onEvent: (e: unknown) => void): Promise<void> {
	const unlisten = await listen('shell:update-progress', onEvent);
	try {
		await invoke('shell:update_install');
	} finally {
		unlisten();
	}
}
export const relaunch = () => invoke<void>('shell:relaunch');
export const getVersion = () => invoke<string>('shell:app_version');
export const getCurrentDeepLinks = () => invoke<string[] | null>('shell:deep_link_current');
