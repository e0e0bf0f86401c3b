// Error reports to the backend's diagnostics. Only the error's kind and the line and column
// of its stack frames are sent: never its message, which could hold vault data.

import { invoke } from '$lib/ipc';

export type ReportCategory = 'render' | 'handled' | 'uncaught' | 'unhandled_rejection';

export interface FrontendEvent {
	id: string;
	category: ReportCategory;
	kind: string;
	surface: 'settings' | 'vault';
	frames: { line: number; column: number }[];
}

const KNOWN_KINDS = new Set(['Error', 'TypeError', 'RangeError', 'ReferenceError', 'SyntaxError', 'DOMException']);
const MAX_FRAMES = 8;
const MAX_REPORTS = 20;
const WINDOW_MS = 60_000;

let windowStart = 0;
let sentInWindow = 0;

export function errorKind(error: unknown): string {
	if (typeof DOMException !== 'undefined' && error instanceof DOMException) return 'DOMException';
	if (error instanceof Error && KNOWN_KINDS.has(error.name)) return error.name;
	return 'Error';
}

export function stackFrames(error: unknown): { line: number; column: number }[] {
	const stack = error instanceof Error && typeof error.stack === 'string' ? error.stack : '';
	const frames: { line: number; column: number }[] = [];
	for (const text of stack.split('\n')) {
		const match = /:(\d+):(\d+)\)?\s*$/.exec(text);
		if (!match) continue;
		frames.push({ line: Number(match[1]), column: Number(match[2]) });
		if (frames.length === MAX_FRAMES) break;
	}
	return frames;
}

function surface(): 'settings' | 'vault' {
	return typeof location !== 'undefined' && location.pathname.startsWith('/settings') ? 'settings' : 'vault';
}

/** Builds the report, sends it unless the rate limit is spent, and answers its id. */
export function reportError(error: unknown, category: ReportCategory): string {
	const event: FrontendEvent = {
		id: crypto.randomUUID(),
		category,
		kind: errorKind(error),
		surface: surface(),
		frames: stackFrames(error)
	};
	const now = Date.now();
	if (sentInWindow === 0 || now - windowStart >= WINDOW_MS) {
		windowStart = now;
		sentInWindow = 0;
	}
	if (sentInWindow < MAX_REPORTS) {
		sentInWindow += 1;
		invoke('record_frontend_event', { event }).catch(() => {});
	}
	return event.id;
}

/** The interface's logger: errors become reports, everything else is dropped. */
export const logger = {
	error(error: unknown): void {
		reportError(error, 'handled');
	},
	warn(): void {},
	info(): void {}
};

let installed = false;

/** Reports the page's uncaught errors and unhandled promise rejections. */
export function installGlobalReporting(): void {
	if (installed || typeof window === 'undefined') return;
	installed = true;
	window.addEventListener('error', (e) => reportError(e.error ?? e.message, 'uncaught'));
	window.addEventListener('unhandledrejection', (e) => reportError(e.reason, 'unhandled_rejection'));
}
