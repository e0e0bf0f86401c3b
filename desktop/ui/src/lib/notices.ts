// Short messages at the bottom right that close by themselves.

import { writable } from 'svelte/store';

export type NoticeKind = 'success' | 'info' | 'warning' | 'error';

export interface Notice {
	id: number;
	kind: NoticeKind;
	text: string;
	action?: { label: string; run: () => void };
}

export const notices = writable<Notice[]>([]);

let nextId = 1;

export function notify(
	kind: NoticeKind,
	text: string,
	options: { durationMs?: number; action?: Notice['action'] } = {}
): number {
	const id = nextId++;
	notices.update((list) => [...list, { id, kind, text, action: options.action }]);
	setTimeout(() => dismiss(id), options.durationMs ?? 4000);
	return id;
}

export function dismiss(id: number): void {
	notices.update((list) => list.filter((n) => n.id !== id));
}
