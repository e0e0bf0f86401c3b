// The one module that talks to the desktop program. Everything else in the interface goes
// through these functions; the tests replace only the transport underneath (the ipc:// requests
// and the event entry point), never this module.
//
// Wire contract with the shell:
// - a command or shell operation is a POST to "ipc://localhost/<name>" whose body is the
//   JSON argument object (or raw bytes for the raw-body commands); the shell knows the
//   calling webview from the request. A 2xx answer carries the JSON result (empty = null);
//   any other status carries the JSON error: an {code, message} object or a JSON string.
// - events arrive through window.__corvaneEvent(name, payload), which the shell calls with
//   webkit_web_view_evaluate_javascript; listeners are kept here, per window.
// - shell operations (windows, dialogs, opener, updater, process, deep links) are named
//   "shell:<operation>", which can never collide with a snake_case command name.
// - a call the page makes on its own, for a timer or an event rather than for something the
//   person did, carries the header "Corvane-Activity: background": the shell then never
//   counts it as activity, so a window left open cannot hold auto-lock off.

import type { CommandName, InvokeArgs, RawCommandName, ResultOf } from '$lib/commands';

const IPC_BASE = 'ipc://localhost/';

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

const ACTIVITY_HEADER = 'Corvane-Activity';

async function post(name: string, body: BodyInit, contentType: string, background = false): Promise<unknown> {
	const headers: Record<string, string> = { 'Content-Type': contentType };
	if (background) headers[ACTIVITY_HEADER] = 'background';
	let response: Response;
	try {
		response = await fetch(IPC_BASE + encodeURIComponent(name), { method: 'POST', headers, body });
	} catch (err) {
		throw err instanceof Error ? err.message : String(err);
	}
	const text = await response.text();
	let value: unknown = null;
	if (text.length > 0) {
		try {
			value = JSON.parse(text);
		} catch {
			value = text;
		}
	}
	if (!response.ok) throw value;
	return value;
}

/**
 * Invokes a backend command with its camelCase argument object (see the command map).
 * Rejects with the raw error; `commandError` turns it into the command's typed error.
 */
export function invoke<K extends CommandName>(command: K, ...[args]: InvokeArgs<K>): Promise<ResultOf<K>> {
	return post(command, JSON.stringify(args ?? {}), 'application/json') as Promise<ResultOf<K>>;
}

/**
 * Invokes a command for a timer or an event, not for something the person did (a periodic
 * refresh, a reload after a sync): the shell does not count it as activity.
 */
export function invokeBackground<K extends CommandName>(command: K, ...[args]: InvokeArgs<K>): Promise<ResultOf<K>> {
	return post(command, JSON.stringify(args ?? {}), 'application/json', true) as Promise<ResultOf<K>>;
}

/** Invokes a raw-body command: the bytes are the request body. */
export function invokeRaw<K extends RawCommandName>(command: K, bytes: Uint8Array): Promise<ResultOf<K>> {
	return post(command, bytes as unknown as BodyInit, 'application/octet-stream') as Promise<ResultOf<K>>;
}

interface DialogFilter {
	name: string;
	extensions: string[];
}

/** The shell's own operations: arguments and answer of each. */
interface ShellOperations {
	'shell:emit': [{ event: string; payload: unknown }, null];
	'shell:window_show': [undefined, null];
	'shell:window_unminimize': [undefined, null];
	'shell:window_focus': [undefined, null];
	'shell:window_close': [undefined, null];
	'shell:window_is_visible': [undefined, boolean];
	'shell:window_is_focused': [undefined, boolean];
	'shell:dialog_save': [{ defaultPath?: string; filters?: DialogFilter[] }, string | null];
	'shell:dialog_open': [{ multiple?: boolean; directory?: boolean; filters?: DialogFilter[] }, string[] | null];
	'shell:open_url': [{ url: string }, null];
	'shell:reveal_path': [{ path: string }, null];
	'shell:update_check': [undefined, UpdateInfo | null];
	'shell:update_install': [undefined, null];
	'shell:relaunch': [undefined, null];
	'shell:app_version': [undefined, string];
	'shell:deep_link_current': [undefined, string[] | null];
}

function shell<K extends keyof ShellOperations>(operation: K, args?: ShellOperations[K][0]): Promise<ShellOperations[K][1]> {
	return post(operation, JSON.stringify(args ?? {}), 'application/json') as Promise<ShellOperations[K][1]>;
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatchEvent(name: string, payload: unknown): void {
	const set = listeners.get(name);
	if (!set) return;
	for (const handler of [...set]) {
		try {
			handler(payload);
		} catch (err) {
			// One faulty listener must not keep the event from the others.
			queueMicrotask(() => {
				throw err;
			});
		}
	}
}

if (typeof window !== 'undefined') {
	(window as unknown as { __corvaneEvent: typeof dispatchEvent }).__corvaneEvent = dispatchEvent;
}

/** Registers a listener for a backend event (or the window broadcast). */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
	let set = listeners.get(event);
	if (!set) {
		set = new Set();
		listeners.set(event, set);
	}
	const h = handler as EventHandler;
	set.add(h);
	return () => {
		listeners.get(event)?.delete(h);
	};
}

/** Sends an event to every window of the application, this one included. */
export async function emit(event: string, payload: unknown = null): Promise<void> {
	await shell('shell:emit', { event, payload });
}

export type WindowLabel = 'main' | 'settings';

/** Operations on the window that shows this page. */
export const currentWindow = {
	label(): WindowLabel {
		return typeof location !== 'undefined' && location.pathname.startsWith('/settings') ? 'settings' : 'main';
	},
	show: () => shell('shell:window_show'),
	unminimize: () => shell('shell:window_unminimize'),
	setFocus: () => shell('shell:window_focus'),
	close: () => shell('shell:window_close'),
	isVisible: () => shell('shell:window_is_visible'),
	isFocused: () => shell('shell:window_is_focused')
};

export type { DialogFilter };

/**
 * Native save dialog; answers the chosen path or null when cancelled. The dialog selects the
 * suggested name without its extension, so a whole name typed over it ("kitC.pdf") comes back
 * with the extension twice ("kitC.pdf.pdf"): it is taken once.
 */
export async function saveDialog(options: { defaultPath?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
	const path = await shell('shell:dialog_save', options);
	return path === null ? null : withoutDoubledExtension(path, options.defaultPath);
}

/** `path` with the suggested name's extension once where it ends with it twice. */
export function withoutDoubledExtension(path: string, suggested: string | undefined): string {
	const extension = suggested?.match(/\.[^./]+$/)?.[0];
	if (extension === undefined) return path;
	const twice = (extension + extension).toLowerCase();
	const name = path.slice(path.lastIndexOf('/') + 1);
	// A name that is nothing but the two extensions is left as chosen.
	if (name.length <= twice.length || !name.toLowerCase().endsWith(twice)) return path;
	return path.slice(0, -extension.length);
}

/** Native open dialog; answers the chosen paths (one unless `multiple`) or null. */
export function openDialog(
	options: { multiple?: boolean; directory?: boolean; filters?: DialogFilter[] } = {}
): Promise<string[] | null> {
	return shell('shell:dialog_open', options);
}

/** Shows a file the program wrote in the file manager, selected; nothing is opened or run. */
export function revealPath(path: string): Promise<null> {
	return shell('shell:reveal_path', { path });
}

/** Opens an https URL in the default browser; the shell refuses other schemes. */
export function openUrl(url: string): Promise<null> {
	return shell('shell:open_url', { url });
}

export interface UpdateInfo {
	version: string;
	currentVersion: string;
	date: string | null;
	body: string | null;
	/** The whole signed manifest, for the members the interface reads itself. */
	rawJson: Record<string, unknown>;
}

export type DownloadEvent =
	| { event: 'Started'; data: { contentLength: number | null } }
	| { event: 'Progress'; data: { chunkLength: number } }
	| { event: 'Finished' };

/** Asks the shell's updater for a newer signed release; null when there is none. */
export function checkForUpdate(): Promise<UpdateInfo | null> {
	return shell('shell:update_check');
}

/** Downloads and installs the update found by the last check, reporting progress. */
export async function downloadAndInstallUpdate(onEvent: (e: DownloadEvent) => void): Promise<void> {
	const unlisten = await listen<DownloadEvent>('shell:update-progress', onEvent);
	try {
		await shell('shell:update_install');
	} finally {
		unlisten();
	}
}

/** Restarts the application (the shell's exit guards apply). */
export function relaunch(): Promise<null> {
	return shell('shell:relaunch');
}

/** The application's version text. */
export function getVersion(): Promise<string> {
	return shell('shell:app_version');
}

/** The deep links that started the application, if any. */
export function getCurrentDeepLinks(): Promise<string[] | null> {
	return shell('shell:deep_link_current');
}
