// The logic of the item detail: times, masked values, card numbers, one-time-password periods,
// the version history with what changed, restoring a version, and the attachments.

import type { AttachmentRow, Folder, ItemField, VaultItem } from '$lib/commands';
import { commandError, failureText, normalizeError } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, invokeBackground, openDialog, saveDialog } from '$lib/ipc';
import { notify } from '$lib/notices';
import { app, type AppStore } from '$lib/stores/app';
import type { Translate } from '$lib/vault/kinds';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "Just modified", minutes, hours, days, weeks, else the long local date. */
export function modifiedText(updatedAt: string | null | undefined, now: number, t: Translate, dateLocale: string): string {
	const time = updatedAt ? Date.parse(updatedAt) : Number.NaN;
	if (Number.isNaN(time)) return '';
	const age = Math.max(0, now - time);
	if (age < MINUTE) return t('item_detail.just_modified');
	if (age < HOUR) return t('item_detail.minutes_ago', { count: Math.floor(age / MINUTE) });
	if (age < DAY) return t('item_detail.hours_ago', { count: Math.floor(age / HOUR) });
	if (age < 7 * DAY) return t('item_detail.days_ago', { count: Math.floor(age / DAY) });
	if (age < 30 * DAY) return t('item_detail.weeks_ago', { count: Math.floor(age / (7 * DAY)) });
	return t('item_detail.modified_on', { date: new Date(time).toLocaleDateString(dateLocale, { year: 'numeric', month: 'long', day: 'numeric' }) });
}

/** A time of today as hours and minutes, an earlier one with its date too. */
export function formatShortTime(iso: string, dateLocale: string, now = Date.now()): string {
	const time = Date.parse(iso);
	if (Number.isNaN(time)) return iso;
	const d = new Date(time);
	const today = new Date(now);
	const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
	return sameDay ? d.toLocaleTimeString(dateLocale, { hour: '2-digit', minute: '2-digit' }) : d.toLocaleString(dateLocale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function formatDateTime(iso: string, dateLocale: string): string {
	const time = Date.parse(iso);
	if (Number.isNaN(time)) return iso;
	return new Date(time).toLocaleString(dateLocale, { dateStyle: 'medium', timeStyle: 'short' });
}

/** Hidden fields and the kinds password and pin are masked until shown. */
export function isMasked(field: { field_type: string; hidden?: boolean }): boolean {
	return field.hidden === true || field.field_type === 'password' || field.field_type === 'pin';
}

/** A card number of 12 to 19 digits (with spaces or hyphens only) in groups of four. */
export function groupCardNumber(value: string): string {
	if (!/^[\d\s-]+$/.test(value)) return value;
	const digits = value.replace(/[\s-]/g, '');
	if (digits.length < 12 || digits.length > 19) return value;
	return digits.replace(/(\d{4})(?=\d)/g, '$1 ');
}

/** The `period` parameter of an otpauth URI when it is a positive integer, else 30. */
export function totpPeriod(uri: string): number {
	const m = /[?&]period=([^&#]*)/i.exec(uri);
	if (!m) return 30;
	const text = decodeURIComponent(m[1]).trim();
	if (!/^\d+$/.test(text)) return 30;
	const n = Number(text);
	return n > 0 ? n : 30;
}

export function formatSize(bytes: number): string {
	if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
	if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
	return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const MIME: Record<string, string> = {
	pdf: 'application/pdf',
	png: 'image/png',
	jpg: 'image/jpeg',
	jpeg: 'image/jpeg',
	gif: 'image/gif',
	webp: 'image/webp',
	txt: 'text/plain',
	md: 'text/markdown',
	json: 'application/json',
	xml: 'application/xml',
	zip: 'application/zip'
};

export function mimeTypeHint(path: string): string | null {
	const name = path.split(/[\\/]/).pop() ?? '';
	const dot = name.lastIndexOf('.');
	return dot > 0 ? (MIME[name.slice(dot + 1).toLowerCase()] ?? null) : null;
}

export function fileName(path: string): string {
	return path.split(/[\\/]/).pop() ?? path;
}

export const ATTACHMENT_LIMIT = '25 MiB';

// ---- Version history ----

export type Change = 'name' | 'type' | 'fields' | 'notes' | 'tags' | 'collection' | 'favorite' | 'passkey';

export interface Version {
	timestamp: string;
	item: VaultItem | null;
	passwords: ItemField[];
	changes: Change[];
}

function parseVersion(data: string): VaultItem | null {
	try {
		const value: unknown = JSON.parse(data);
		return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as VaultItem) : null;
	} catch {
		return null;
	}
}

function fieldsKey(item: VaultItem): string {
	return JSON.stringify((item.sections ?? []).map((s) => [s.label, (s.fields ?? []).map((f) => [f.label, f.field_type, f.value, f.hidden])]));
}

export function differences(older: VaultItem, newer: VaultItem): Change[] {
	const out: Change[] = [];
	if ((older.name ?? '') !== (newer.name ?? '')) out.push('name');
	if (older.item_type !== newer.item_type) out.push('type');
	if (fieldsKey(older) !== fieldsKey(newer)) out.push('fields');
	if ((older.notes ?? '') !== (newer.notes ?? '')) out.push('notes');
	if (JSON.stringify(older.tags ?? []) !== JSON.stringify(newer.tags ?? [])) out.push('tags');
	if ((older.folder_id ?? null) !== (newer.folder_id ?? null)) out.push('collection');
	if (!!older.favorite !== !!newer.favorite) out.push('favorite');
	if (JSON.stringify(older.passkey_data ?? null) !== JSON.stringify(newer.passkey_data ?? null)) out.push('passkey');
	return out;
}

/** The history newest first, each version with its passwords and what differs from the next newer one. */
export function versions(item: VaultItem): Version[] {
	const entries = [...(item.history ?? [])].sort((a, b) => Date.parse(b.timestamp) - Date.parse(a.timestamp));
	const out: Version[] = [];
	let newer: VaultItem | null = item;
	for (const entry of entries) {
		const old = parseVersion(entry.data);
		const passwords = old ? (old.sections ?? []).flatMap((s) => s.fields ?? []).filter((f) => f.field_type === 'password' && f.value) : [];
		out.push({ timestamp: entry.timestamp, item: old, passwords, changes: old && newer ? differences(old, newer) : [] });
		if (old) newer = old;
	}
	return out;
}

export const CHANGE_KEYS: Record<Change, string> = {
	name: 'item_detail.history_changed_name',
	type: 'item_detail.history_changed_type',
	fields: 'item_detail.history_changed_fields',
	notes: 'item_detail.history_changed_notes',
	tags: 'item_detail.history_changed_tags',
	collection: 'item_detail.history_changed_collection',
	favorite: 'item_detail.history_changed_favorite',
	passkey: 'item_detail.history_changed_passkey'
};

/**
 * The current item with an earlier version's content: id and history stay, and a collection
 * that no longer exists becomes none.
 */
export function restoredItem(current: VaultItem, old: VaultItem, folders: Folder[]): VaultItem {
	const folder = old.folder_id && folders.some((f) => f.id === old.folder_id) ? old.folder_id : null;
	return {
		...current,
		item_type: old.item_type,
		name: old.name ?? '',
		sections: old.sections ?? [],
		notes: old.notes ?? '',
		tags: old.tags ?? [],
		folder_id: folder,
		favorite: !!old.favorite,
		passkey_data: old.passkey_data ?? null
	};
}

export async function restoreVersion(current: VaultItem, old: VaultItem, store: AppStore = app): Promise<boolean> {
	const token = store.capture();
	const item = restoredItem(current, old, store.value.folders);
	try {
		await invoke('save_item', { item, expectedUpdatedAt: current.updated_at });
	} catch (err) {
		if (!store.isCurrent(token)) return false;
		const e = commandError('save_item', err);
		notify('error', e.code === 'sync_conflict' || e.code === 'not_found' ? translate('item_editor.changed_draft') : failureText(e, 'item_detail.operation_failed'));
		return false;
	}
	if (!store.isCurrent(token)) return false;
	await store.refresh();
	notify('success', translate('item_detail.version_restored'));
	return true;
}

// ---- Attachments ----

export type AttachmentList = { rows: AttachmentRow[]; error: string | null };

/**
 * The item's attachments. `background`: the list shown with the item, read again whenever the
 * detail is drawn again (a sync refresh redraws it), which is not the person's activity and
 * must not hold the auto-lock off.
 */
export async function listAttachments(itemId: string, background = false): Promise<AttachmentList> {
	try {
		const rows = await (background ? invokeBackground : invoke)('attachment_list_decrypted', { itemId });
		return { rows: Array.isArray(rows) ? rows : [], error: null };
	} catch (err) {
		const message = normalizeError(err).message;
		// Without cloud sync there are no attachments to list; that is not a failure.
		if (/not configured/i.test(message)) return { rows: [], error: null };
		return { rows: [], error: failureText(err, 'attachment.list_failed') };
	}
}

export function uploadError(error: unknown): string {
	const message = normalizeError(error).message;
	if (/too large/i.test(message)) return translate('attachment.too_large', { max: ATTACHMENT_LIMIT });
	if (/cloud sync/i.test(message) || /not configured/i.test(message)) return translate('attachment.requires_sync');
	return failureText(error, 'attachment.upload_failed');
}

/** Asks for one file and uploads it; gives whether an attachment was added. */
export async function addAttachment(itemId: string, stillCurrent: () => boolean): Promise<boolean> {
	let paths: string[] | null;
	try {
		paths = await openDialog({ multiple: false });
	} catch (err) {
		notify('error', uploadError(err));
		return false;
	}
	const path = paths?.[0];
	if (!path || !stillCurrent()) return false;
	try {
		await invoke('attachment_upload_for_item', { itemId, plaintextPath: path, mimeTypeHint: mimeTypeHint(path) });
	} catch (err) {
		if (stillCurrent()) notify('error', uploadError(err));
		return false;
	}
	if (stillCurrent()) notify('success', translate('attachment.uploaded'));
	return true;
}

export async function downloadAttachment(row: AttachmentRow, stillCurrent: () => boolean): Promise<void> {
	let path: string | null;
	try {
		path = await saveDialog({ defaultPath: row.filename });
	} catch (err) {
		notify('error', failureText(err, 'attachment.download_failed'));
		return;
	}
	if (!path || !stillCurrent()) return;
	try {
		await invoke('attachment_open', { attachmentId: row.id, outputPath: path });
		if (stillCurrent()) notify('success', translate('attachment.downloaded'));
	} catch (err) {
		if (stillCurrent()) {
			notify('error', failureText(err, 'attachment.download_failed'));
		}
	}
}

export async function removeAttachment(row: AttachmentRow, stillCurrent: () => boolean): Promise<boolean> {
	try {
		await invoke('attachment_remove', { attachmentId: row.id });
	} catch (err) {
		if (stillCurrent()) {
			notify('error', failureText(err, 'attachment.remove_failed'));
		}
		return false;
	}
	if (stillCurrent()) notify('success', translate('attachment.removed'));
	return true;
}

export const STATUS_KEYS: Record<string, string> = {
	committed: 'attachment.status_ready',
	pending: 'attachment.status_pending',
	failed: 'attachment.status_failed',
	expired: 'attachment.status_expired'
};
