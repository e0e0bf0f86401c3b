// The item editor's model: a draft made from a kind's template or from a stored item, the
// rules for changing it, the dirty check, and turning it back into an item to save.

import type { ItemSection, VaultItem } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { invoke } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { newId, templateSections, type FieldKind } from '$lib/vault/kinds';
import { itemsInCategory } from '$lib/vault/navigation';
import { revealItem } from '$lib/vault/window';

export interface DraftField {
	id: string;
	label: string;
	kind: FieldKind | string;
	value: string;
	hidden: boolean;
}

export interface DraftSection {
	id: string;
	label: string;
	fields: DraftField[];
}

export interface Draft {
	/** The stored item being edited; null for a new one. */
	base: VaultItem | null;
	name: string;
	kind: string;
	favorite: boolean;
	folderId: string | null;
	notes: string;
	sections: DraftSection[];
	tags: string[];
	/** A tag typed but not yet added. */
	tagText: string;
}

function toDraftSections(sections: ItemSection[]): DraftSection[] {
	return (sections ?? []).map((s) => ({
		id: s.id,
		label: s.label ?? '',
		fields: (s.fields ?? []).map((f) => ({ id: f.id, label: f.label ?? '', kind: f.field_type, value: f.value ?? '', hidden: !!f.hidden }))
	}));
}

export function newDraft(kind: string, folderId: string | null): Draft {
	return { base: null, name: '', kind, favorite: false, folderId, notes: '', sections: toDraftSections(templateSections(kind)), tags: [], tagText: '' };
}

export function draftFromItem(item: VaultItem): Draft {
	return {
		base: item,
		name: item.name ?? '',
		kind: item.item_type,
		favorite: !!item.favorite,
		folderId: item.folder_id ?? null,
		notes: item.notes ?? '',
		sections: toDraftSections(item.sections),
		tags: [...(item.tags ?? [])],
		tagText: ''
	};
}

/**
 * What the dirty check compares: everything the user can change but the notes, which may be
 * megabytes long and are compared on their own (see `NotesEditing`), so that a keystroke in
 * another field never serialises them.
 */
export function draftKey(d: Draft): string {
	return JSON.stringify([d.name, d.kind, d.favorite, d.folderId, d.sections, d.tags, d.tagText]);
}

function contentKey(sections: DraftSection[]): string {
	return JSON.stringify(sections.map((s) => [s.label, s.fields.map((f) => [f.label, f.kind, f.value, f.hidden])]));
}

/** Whether a new item's fields still are its kind's template (so a kind change replaces them silently). */
export function fieldsUntouched(d: Draft): boolean {
	return contentKey(d.sections) === contentKey(toDraftSections(templateSections(d.kind)));
}

/** A new item's kind change; the caller asks first when `fieldsUntouched` is false. */
export function withKind(d: Draft, kind: string): Draft {
	if (d.base !== null) return { ...d, kind };
	return { ...d, kind, sections: toDraftSections(templateSections(kind)) };
}

export function newField(): DraftField {
	return { id: newId(), label: '', kind: 'text', value: '', hidden: false };
}

export function newSection(): DraftSection {
	return { id: newId(), label: '', fields: [newField()] };
}

/** Changing a field's kind conceals it for password and pin. */
export function withFieldKind(f: DraftField, kind: string): DraftField {
	return { ...f, kind, hidden: kind === 'password' || kind === 'pin' };
}

/**
 * A month and year typed as digits: up to two digits stay, three or four get a slash after the
 * first two, more are left as typed; text with other characters is kept.
 */
export function formatMonthYear(value: string): string {
	if (!/^[\d/\s]*$/.test(value)) return value;
	const digits = value.replace(/\D/g, '');
	if (digits.length <= 2) return digits.length === 0 ? value : digits;
	if (digits.length <= 4) return `${digits.slice(0, 2)}/${digits.slice(2)}`;
	return value;
}

export const TAG_SUGGESTIONS = 8;

export function tagSuggestions(vaultTags: string[], itemTags: string[], typed: string): string[] {
	const q = typed.trim().toLowerCase();
	const have = new Set(itemTags.map((t) => t.toLowerCase()));
	return vaultTags.filter((t) => !have.has(t.toLowerCase()) && t.toLowerCase().includes(q)).slice(0, TAG_SUGGESTIONS);
}

export function addTag(d: Draft, tag: string): Draft {
	const clean = tag.trim();
	if (!clean || d.tags.some((t) => t.toLowerCase() === clean.toLowerCase())) return { ...d, tagText: '' };
	return { ...d, tags: [...d.tags, clean], tagText: '' };
}

const BARE_SECRET = /^[A-Z2-7]{16,}=*$/;

/**
 * A bare base32 secret (spaces and hyphens removed, upper-cased, at least 16 characters) becomes
 * an otpauth URI named after the item; anything else is kept as typed.
 */
export function normalizeTotp(value: string, itemName: string): string {
	const compact = value.replace(/[\s-]/g, '').toUpperCase();
	if (!BARE_SECRET.test(compact)) return value;
	const label = encodeURIComponent(itemName.trim() || 'Corvane');
	return `otpauth://totp/${label}?secret=${compact.replace(/=+$/, '')}`;
}

/** Whether a totp value is a full otpauth TOTP URI. */
export function isTotpUri(value: string): boolean {
	return /^otpauth:\/\/totp\//i.test(value.trim());
}

/** The item to save: pins become passwords, bare TOTP secrets URIs; times and ids as new items need. */
export function buildItem(d: Draft, now: Date = new Date()): VaultItem {
	let draft = d;
	if (d.tagText.trim()) draft = addTag(d, d.tagText);
	const stamp = now.toISOString();
	const sections: ItemSection[] = draft.sections.map((s) => ({
		id: s.id,
		label: s.label,
		fields: s.fields.map((f) => ({
			id: f.id,
			label: f.label,
			field_type: f.kind === 'pin' ? 'password' : f.kind,
			value: f.kind === 'totp' ? normalizeTotp(f.value, draft.name) : f.value,
			hidden: f.hidden
		}))
	}));
	const base: Partial<VaultItem> = draft.base ?? { id: newId(), created_at: stamp, passkey_data: null };
	return {
		...(base as VaultItem),
		// The vault keeps an item's history itself and ignores the one a save sends, which
		// for a long note edited often would be many times the size of the item.
		history: [],
		item_type: draft.kind,
		name: draft.name.trim(),
		favorite: draft.favorite,
		folder_id: draft.folderId,
		notes: draft.notes,
		tags: draft.tags,
		sections,
		updated_at: stamp
	};
}

export type SaveResult = { ok: true; id: string } | { ok: false; reason: 'name' | 'stale' | 'failed'; message?: string };

/** Saves the draft; after a save the item is shown in the list, the filter cleared. */
export async function saveDraft(d: Draft, store: AppStore = app): Promise<SaveResult> {
	if (!d.name.trim()) return { ok: false, reason: 'name' };
	const token = store.capture();
	const item = buildItem(d);
	try {
		if (d.base !== null) await invoke('save_item', { item, expectedUpdatedAt: d.base.updated_at });
		else await invoke('save_item', { item });
	} catch (err) {
		const e = commandError('save_item', err);
		if (e.code === 'sync_conflict' || e.code === 'not_found') return { ok: false, reason: 'stale' };
		return { ok: false, reason: 'failed', message: failureText(e, 'item_detail.operation_failed') };
	}
	if (!store.isCurrent(token)) return { ok: true, id: item.id };
	await store.refresh();
	const s = store.value;
	const visible = itemsInCategory(s.items, s.folders, s).some((i) => i.id === item.id);
	revealItem(item.id, visible, store);
	return { ok: true, id: item.id };
}

/** Generates a password for a field; the answer is for the caller to use only if unchanged. */
export async function generatedPassword(): Promise<string> {
	const answer = await invoke('generate_password', { req: { length: 20, uppercase: true, lowercase: true, digits: true, symbols: true } });
	return answer.password;
}

export const STRENGTH_DELAY_MS = 300;

/** The strength of a typed password, asked 300 ms after the last change; later answers win. */
export class StrengthCheck {
	private timer: ReturnType<typeof setTimeout> | null = null;
	private asked = 0;

	constructor(private readonly onScore: (score: number | null) => void) {}

	update(password: string): void {
		if (this.timer !== null) clearTimeout(this.timer);
		const ask = ++this.asked;
		if (!password) {
			this.onScore(null);
			return;
		}
		this.timer = setTimeout(() => {
			invoke('evaluate_password_strength', { pw: password }).then(
				(a) => ask === this.asked && this.onScore(typeof a?.score === 'number' ? a.score : null),
				() => ask === this.asked && this.onScore(null)
			);
		}, STRENGTH_DELAY_MS);
	}

	stop(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.asked += 1;
	}
}

export const NOTES_SYNC_MS = 250;
/** Pasted texts from this many characters on are inserted by the editor itself. */
export const LARGE_PASTE_CHARS = 64 * 1024;

/**
 * The notes while they are typed. Reading a textarea's value copies its whole text, so the
 * draft takes the text only 250 ms after the last input (or when flushed, before a save),
 * and a keystroke costs the same however long the note is.
 */
export class NotesEditing {
	private timer: ReturnType<typeof setTimeout> | null = null;
	private pending = false;

	constructor(
		private readonly read: () => string | null,
		private readonly apply: (text: string) => void
	) {}

	/** An input in the textarea: the text is taken once the typing pauses. */
	input(): void {
		this.pending = true;
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = setTimeout(() => this.flush(), NOTES_SYNC_MS);
	}

	/** Takes the text now if an input has not been taken yet. */
	flush(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
		if (!this.pending) return;
		this.pending = false;
		const text = this.read();
		if (text !== null) this.apply(text);
	}

	/** Drops an input not yet taken (the draft is replaced, or the editor closes). */
	stop(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
		this.pending = false;
	}
}

/**
 * A pasted text with its line breaks as a textarea keeps them. The engine's own paste of a
 * long text rebuilds it node by node and takes seconds; the editor inserts such a text in one
 * step instead.
 */
export function pastedText(text: string): string {
	return text.replace(/\r\n?/g, '\n');
}
