// What the open item editor held when the vault locked without the person asking (the idle
// time-out, sleep, the screen lock): kept in this page's memory only, never stored, and given
// back to the editor once the same account is unlocked again. A failed unlock, another
// account or any other way out of the lock screen drops it.

import type { Draft } from './editor';
import type { EditorRequest } from '$lib/vault/window';

/** The editor as it stood: what it edits, the draft, and what the draft is compared with. */
export interface KeptEditor {
	request: EditorRequest;
	draft: Draft;
	opened: string;
	openedNotes: string;
}

let openEditor: (() => KeptEditor | null) | null = null;
let kept: { email: string; editor: KeptEditor } | null = null;

const sameAccount = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/** The editor is open; `read` gives its unsaved state (null when nothing is unsaved). */
export function editorOpened(read: () => KeptEditor | null): () => void {
	openEditor = read;
	return () => {
		if (openEditor === read) openEditor = null;
	};
}

/** A lock nobody asked for: keeps the open editor's unsaved state for `email`'s account. */
export function keepOpenEditor(email: string | null): void {
	kept = null;
	const editor = openEditor?.() ?? null;
	if (editor && email) kept = { email, editor };
}

/** After an unlock: the editor kept for this account, once. Another account's is dropped. */
export function takeKeptEditor(email: string | null): KeptEditor | null {
	const held = kept;
	kept = null;
	return held && email !== null && sameAccount(held.email, email) ? held.editor : null;
}

export function dropKeptEditor(): void {
	kept = null;
}

/** Whether an editor is kept; for the tests. */
export function editorKept(): boolean {
	return kept !== null;
}
