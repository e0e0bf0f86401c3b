// The import and export dialog: where a file comes from and how it is read, the column mapping
// of a generic CSV, the preview and the import, and the two exports. The file's contents and
// any password are held only until the import ends or the dialog closes.

import { get, writable } from 'svelte/store';
import type { ColumnMapping, ImportPreview, ImportReport, ImportSource, RawCommandName } from '$lib/commands';
import { failureText, normalizeError } from '$lib/errors';
import { translate } from '$lib/i18n';
import { kindKey } from '$lib/vault/kinds';
import { sentences } from '$lib/vault/texts';
import { invoke, invokeRaw, saveDialog } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { ViewSession } from './session';

export type Source = ImportSource | 'onepassword_pux' | 'encrypted';

export const MIB = 1024 * 1024;
export const TEXT_LIMIT = 32 * MIB;
export const PUX_LIMIT = 512 * MIB;
export const EXPORT_PASSWORD_MIN = 12;

/** The sources offered, in the order shown, with the file types each one reads. */
export const SOURCES: { source: Source; key: string; accept: string }[] = [
	{ source: 'chrome_csv', key: 'import_export.chrome_csv', accept: '.csv' },
	{ source: 'bitwarden_json', key: 'import_export.bitwarden_json', accept: '.json' },
	{ source: 'onepassword_pux', key: 'import_export.onepassword_pux', accept: '.1pux' },
	{ source: 'onepassword_csv', key: 'import_export.onepassword_csv', accept: '.csv' },
	{ source: 'lastpass_csv', key: 'import_export.lastpass_csv', accept: '.csv' },
	{ source: 'generic_csv', key: 'import_export.generic_csv', accept: '.csv' },
	{ source: 'encrypted', key: 'import_export.format_encrypted', accept: '.enc,.json' }
];

/** The source of a file dropped on the dialog, by its name; null for a type it does not read. */
export function sourceOfDrop(name: string): Source | null {
	const lower = name.toLowerCase();
	if (lower.endsWith('.1pux')) return 'onepassword_pux';
	if (lower.endsWith('.enc')) return 'encrypted';
	if (lower.endsWith('.json')) return 'bitwarden_json';
	if (lower.endsWith('.csv')) return 'generic_csv';
	return null;
}

export function sizeLimit(source: Source): number {
	return source === 'onepassword_pux' ? PUX_LIMIT : TEXT_LIMIT;
}

export const MAPPING_FIELDS = ['name', 'username', 'password', 'url', 'notes', 'totp'] as const;
export type MappingField = (typeof MAPPING_FIELDS)[number];

const SYNONYMS: Record<MappingField, string[]> = {
	name: ['name', 'title', 'itemname'],
	username: ['username', 'login', 'email'],
	password: ['password', 'pass', 'pwd'],
	url: ['url', 'website', 'uri'],
	notes: ['notes', 'note', 'extra', 'comment'],
	totp: ['totp', 'otp', 'otpauth', '2fa']
};

function squash(header: string): string {
	return header.toLowerCase().replace(/[\s_-]/g, '');
}

export type Mapping = Record<MappingField, string>;

export function emptyMapping(): Mapping {
	return { name: '', username: '', password: '', url: '', notes: '', totp: '' };
}

/** The mapping proposed for the headers; a field without a matching header stays empty. */
export function proposeMapping(headers: string[]): Mapping {
	const mapping = emptyMapping();
	for (const field of MAPPING_FIELDS) {
		const found = headers.find((h) => SYNONYMS[field].includes(squash(h)));
		if (found !== undefined) mapping[field] = found;
	}
	return mapping;
}

/** Why a mapping cannot be imported, as a text key; null when it can. */
export function mappingProblem(mapping: Mapping): string | null {
	const used = MAPPING_FIELDS.map((f) => mapping[f]).filter((c) => c !== '');
	if (new Set(used).size !== used.length) return 'import_export.mapping_duplicate';
	if (!mapping.username && !mapping.password && !mapping.totp) return 'import_export.mapping_requirement';
	return null;
}

export function toColumnMapping(mapping: Mapping): ColumnMapping {
	const out = {} as ColumnMapping;
	for (const field of MAPPING_FIELDS) out[field] = mapping[field] === '' ? null : mapping[field];
	return out;
}

/** The length of a text in code points, as a person counts characters. */
export function codePoints(text: string): number {
	return [...text].length;
}

export function exportPasswordProblem(password: string, confirm: string): string | null {
	if (codePoints(password) < EXPORT_PASSWORD_MIN) return 'import_export.password_short';
	if (password !== confirm) return 'import_export.password_mismatch';
	return null;
}

/** "Corvane-items-" and the ISO time with ":" and "." made file-name safe. */
export function exportFileName(extension: 'csv' | 'enc', now = new Date()): string {
	return `Corvane-items-${now.toISOString().replace(/[:.]/g, '-')}.${extension}`;
}

/** A count of a preview or report; 0 when the answer lacks it. */
export function reportCount(report: ImportReport | ImportPreview | null, key: string): number {
	const v = report?.[key];
	return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** The items of one kind a preview lists: how many, and the first titles. */
export interface KindContents {
	kind: string;
	count: number;
	titles: string[];
}

/** What a preview says the file holds, per kind; nothing when the answer has no such list. */
export function previewContents(preview: ImportPreview | null): KindContents[] {
	const list = preview?.contents;
	if (!Array.isArray(list)) return [];
	return list.flatMap((entry: unknown) => {
		if (typeof entry !== 'object' || entry === null) return [];
		const e = entry as Record<string, unknown>;
		if (typeof e.kind !== 'string' || typeof e.count !== 'number') return [];
		const titles = Array.isArray(e.titles) ? e.titles.map(String) : [];
		return [{ kind: e.kind, count: e.count, titles }];
	});
}

/** The name of a kind as a list heading shows it. */
export function kindName(kind: string): string {
	const key = kindKey(kind);
	const text = translate(key);
	return text === key ? kind : text;
}

/** The messages of a preview in full ("error_texts" or "warning_texts"). */
export function previewMessages(preview: ImportPreview | null, key: 'error_texts' | 'warning_texts'): string[] {
	const list = preview?.[key];
	return Array.isArray(list) ? list.map(String) : [];
}

const MIB_TEXT = (n: string) => `${Number(n)} MiB`;

// The reasons the CSV reader gives for a record, after "CSV record {n} (line {l}): ".
const CSV_FAULTS: [RegExp, (m: RegExpMatchArray) => string][] = [
	[/^found (\d+) fields?, but the header row has (\d+)$/, (m) => translate('import_file.field_count', { count: Number(m[1]), expected: m[2] })],
	[/^field (\d+) is not valid UTF-8$/, (m) => translate('import_file.not_utf8', { field: m[1] })],
	[/^a quoted field is not closed before the end of the file$/, () => translate('import_file.open_quote')],
	[/^duplicate field `(.*)`$/, (m) => translate('import_file.duplicate_column', { name: m[1] })],
	[/^has (\d+) columns; at most (\d+) can be read$/, (m) => translate('import_file.too_many_columns', { count: m[1], max: m[2] })]
];

// What the importers say of one item, after `Item {n} "{name}": `.
const ITEM_NOTES: [RegExp, (m: RegExpMatchArray) => string][] = [
	[/^its passkeys were not imported$/, () => translate('import_file.passkeys')],
	[/^(\d+) linked custom fields? (?:was|were) not imported/, (m) => translate('import_file.linked_fields', { count: Number(m[1]) })],
	[/^placed in one collection; (\d+) others? (?:was|were) not kept/, (m) => translate('import_file.other_collections', { count: Number(m[1]) })],
	[/^its folder is not in the file/, () => translate('import_file.missing_folder')],
	[/^its card details are not in a form/, () => translate('import_file.unreadable_card')],
	[/^its identity details are not in a form/, () => translate('import_file.unreadable_identity')],
	[/^its SSH key details are not in a form/, () => translate('import_file.unreadable_ssh_key')]
];

function match<T>(text: string, table: [RegExp, (m: RegExpMatchArray) => T][]): T | null {
	for (const [pattern, render] of table) {
		const m = text.match(pattern);
		if (m) return render(m);
	}
	return null;
}

/**
 * One message of the program about an import file, in the interface's language: which line or
 * item it concerns and what is wrong or left out. Null for a message of a form not known here.
 */
export function importMessageText(message: string): string | null {
	const text = message.replace(/^(?:Parse error|Header error): /, '');
	const record = text.match(/^CSV record \d+ \(line (\d+)\): (.*)$/s);
	if (record) return translate('import_file.line', { line: record[1], problem: match(record[2], CSV_FAULTS) ?? record[2] });
	const json = text.match(/^JSON parse error: (.*) at line (\d+) column (\d+)$/s);
	if (json) {
		if (json[1] === 'missing field `items`') return translate('import_file.json_no_items');
		return translate('import_file.json_position', { line: json[2], column: json[3], detail: json[1] });
	}
	const item = text.match(/^Item (\d+) "(.*)": (.*)$/s);
	if (item) {
		const problem = match(item[3], ITEM_NOTES);
		if (problem !== null) return translate('import_file.item', { position: item[1], name: item[2], problem });
	}
	const column = text.match(/^Column (?:"(.*)"|(\d+)) was not imported: (\d+) imported rows? holds? a value in it$/s);
	if (column) {
		const count = Number(column[3]);
		return column[1] !== undefined
			? translate('import_file.unused_column', { name: column[1], count })
			: translate('import_file.unused_column_number', { column: column[2], count });
	}
	if (text === 'Import file is empty') return translate('import_file.empty');
	const limits: [RegExp, (m: RegExpMatchArray) => string][] = [
		[/^Import file exceeds the (\d+) MiB limit$/, (m) => translate('import_file.too_large', { limit: MIB_TEXT(m[1]) })],
		[/^Import contains more than (\d+) items$/, (m) => translate('import_file.too_many_items', { max: m[1] })],
		[/^Import contains more than (\d+) folders$/, (m) => translate('import_file.too_many_folders', { max: m[1] })]
	];
	return match(text, limits);
}

/** A message shown in a preview's list: in the interface's language when known, else as given. */
export function importMessage(message: string): string {
	return importMessageText(message) ?? message;
}

/**
 * Why reading a file for import failed: the dialog's sentence, then what is wrong with the file
 * (which line, what) when the program says so.
 */
export function importFailureText(error: unknown): string {
	const e = normalizeError(error);
	if (e.code === 'invalid_input' && e.message !== '') {
		const problem = importMessageText(e.message);
		if (problem !== null) return sentences(translate('import_export.import_failed'), problem);
	}
	return failureText(error, 'import_export.import_failed');
}

export type DialogView = 'main' | 'mapping' | 'encrypted_password' | 'preview' | 'result' | 'csv_warning' | 'encrypted_export';

export interface ImportExportState {
	view: DialogView;
	busy: boolean;
	error: string;
	source: Source | null;
	fileName: string;
	headers: string[];
	mapping: Mapping;
	preview: ImportPreview | null;
	restoreDeleted: boolean;
	alignHierarchy: boolean;
	report: ImportReport | null;
	exported: { count: number; path: string } | null;
}

function initial(): ImportExportState {
	return {
		view: 'main',
		busy: false,
		error: '',
		source: null,
		fileName: '',
		headers: [],
		mapping: emptyMapping(),
		preview: null,
		restoreDeleted: false,
		alignHierarchy: false,
		report: null,
		exported: null
	};
}

const PUX_COMMITS: Record<string, RawCommandName> = {
	'false,false': 'commit_onepassword_pux',
	'true,false': 'commit_onepassword_pux_restoring_deleted',
	'false,true': 'commit_onepassword_pux_aligning_hierarchy',
	'true,true': 'commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy'
};

/** A file as the dialog reads it: a browser File, or anything with the same three members. */
export interface PickedFile {
	name: string;
	size: number;
	text(): Promise<string>;
	arrayBuffer(): Promise<ArrayBuffer>;
}

export class ImportExport {
	readonly state = writable<ImportExportState>(initial());
	private readonly session: ViewSession;
	// Held outside the state so no view can show them, and dropped as soon as they are done with.
	private content: string | null = null;
	private bytes: Uint8Array | null = null;
	private password: string | null = null;

	constructor(
		readonly store: AppStore = app,
		private readonly save: typeof saveDialog = saveDialog
	) {
		this.session = new ViewSession(store);
	}

	get value(): ImportExportState {
		return get(this.state);
	}

	private patch(changes: Partial<ImportExportState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	private drop(): void {
		this.content = null;
		this.bytes = null;
		this.password = null;
	}

	/** Closing is refused while an operation runs. */
	canClose(): boolean {
		return !this.value.busy;
	}

	close(): void {
		this.session.close();
		this.drop();
	}

	/** "Back" from the mapping, the password or the preview. */
	back(): void {
		if (this.value.busy) return;
		const s = this.value;
		if (s.view === 'preview' && s.source === 'generic_csv') this.patch({ view: 'mapping', preview: null, error: '' });
		else if (s.view === 'preview' && s.source === 'encrypted') this.patch({ view: 'encrypted_password', preview: null, error: '' });
		else {
			this.drop();
			this.state.set(initial());
		}
	}

	/** A file was dropped: its type by name. */
	async dropped(file: PickedFile): Promise<void> {
		const source = sourceOfDrop(file.name);
		if (source === null) {
			this.patch({ error: translate('import_export.bad_format') });
			return;
		}
		await this.open(source, file);
	}

	/** Reads the chosen file for its source and moves to the next step. */
	async open(source: Source, file: PickedFile): Promise<void> {
		if (this.value.busy) return;
		const limit = sizeLimit(source);
		if (file.size > limit) {
			this.patch({ error: translate('import_export.file_too_large', { limit: `${limit / MIB} MiB` }) });
			return;
		}
		const current = this.session.guard();
		this.drop();
		this.patch({ busy: true, error: '', source, fileName: file.name, preview: null, report: null, restoreDeleted: false, alignHierarchy: false });
		try {
			if (source === 'onepassword_pux') {
				const bytes = new Uint8Array(await file.arrayBuffer());
				if (!current()) return;
				this.bytes = bytes;
				const preview = await invokeRaw('preview_onepassword_pux', bytes);
				if (!current()) return;
				this.patch({ busy: false, view: 'preview', preview });
				return;
			}
			const text = await file.text();
			if (!current()) return;
			this.content = text;
			if (source === 'encrypted') {
				this.patch({ busy: false, view: 'encrypted_password' });
			} else if (source === 'generic_csv') {
				const headers = await invoke('csv_headers', { content: text });
				if (!current()) return;
				const list = Array.isArray(headers) ? headers.map(String) : [];
				this.patch({ busy: false, view: 'mapping', headers: list, mapping: proposeMapping(list) });
			} else {
				const preview = await invoke('preview_import_data', { source, content: text, mapping: null });
				if (!current()) return;
				this.patch({ busy: false, view: 'preview', preview });
			}
		} catch (err) {
			if (!current()) return;
			this.drop();
			this.patch({ busy: false, error: importFailureText(err) });
		}
	}

	setMapping(field: MappingField, column: string): void {
		this.patch({ mapping: { ...this.value.mapping, [field]: column }, error: '' });
	}

	/** The mapped generic CSV's preview. */
	async previewMapped(): Promise<void> {
		const problem = mappingProblem(this.value.mapping);
		if (problem) {
			this.patch({ error: translate(problem) });
			return;
		}
		if (this.content === null || this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, error: '' });
		try {
			const preview = await invoke('preview_import_data', { source: 'generic_csv', content: this.content, mapping: toColumnMapping(this.value.mapping) });
			if (!current()) return;
			this.patch({ busy: false, view: 'preview', preview });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, error: importFailureText(err) });
		}
	}

	/** The encrypted export's preview with its password. */
	async previewEncrypted(password: string): Promise<void> {
		if (password === '') {
			this.patch({ error: translate('import_export.import_password_required') });
			return;
		}
		if (this.content === null || this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, error: '' });
		try {
			const preview = await invoke('preview_encrypted_import', { data: this.content, exportPassword: password });
			if (!current()) return;
			this.password = password;
			this.patch({ busy: false, view: 'preview', preview });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, error: failureText(err, 'import_export.import_failed') });
		}
	}

	setSwitches(changes: { restoreDeleted?: boolean; alignHierarchy?: boolean }): void {
		this.patch(changes);
	}

	canImport(): boolean {
		const p = this.value.preview;
		return reportCount(p, 'importable') > 0 || reportCount(p, 'collections_importable') > 0;
	}

	/** Writes the previewed import, reloads the vault and shows what was written. */
	async commit(): Promise<void> {
		const s = this.value;
		if (s.busy || s.source === null || !this.canImport()) return;
		const current = this.session.guard();
		this.patch({ busy: true, error: '' });
		try {
			let report: ImportReport;
			if (s.source === 'onepassword_pux') {
				if (!this.bytes) return;
				report = await invokeRaw(PUX_COMMITS[`${s.restoreDeleted},${s.alignHierarchy}`], this.bytes);
			} else if (s.source === 'encrypted') {
				if (this.content === null || this.password === null) return;
				report = await invoke('import_encrypted_copy', { data: this.content, exportPassword: this.password });
			} else {
				if (this.content === null) return;
				const mapping = s.source === 'generic_csv' ? toColumnMapping(s.mapping) : null;
				report = await invoke('commit_import_data', { source: s.source, content: this.content, mapping });
			}
			this.drop();
			if (!current()) return;
			this.patch({ busy: false, view: 'result', report: report ?? {} });
			await this.store.refresh();
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, error: failureText(err, 'import_export.import_failed') });
		}
	}

	/** The plain-text CSV export; the warning view has been accepted. */
	async exportCsv(): Promise<void> {
		if (this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, error: '' });
		try {
			const path = await this.save({ defaultPath: exportFileName('csv'), filters: [{ name: 'CSV', extensions: ['csv'] }] });
			if (!current()) return;
			if (!path) {
				this.patch({ busy: false, view: 'main' });
				return;
			}
			const result = await invoke('export_csv_file', { path });
			if (!current()) return;
			this.patch({ busy: false, view: 'result', report: null, exported: { count: result.item_count, path: result.path } });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, error: failureText(err, 'import_export.export_failed') });
		}
	}

	/** The encrypted export; the caller clears its password fields whatever happens. */
	async exportEncrypted(password: string, confirm: string): Promise<void> {
		const problem = exportPasswordProblem(password, confirm);
		if (problem) {
			this.patch({ error: translate(problem) });
			return;
		}
		if (this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, error: '' });
		try {
			const path = await this.save({ defaultPath: exportFileName('enc'), filters: [{ name: 'Corvane encrypted export', extensions: ['enc'] }] });
			if (!current()) return;
			if (!path) {
				this.patch({ busy: false });
				return;
			}
			const result = await invoke('export_encrypted_file', { path, exportPassword: password });
			if (!current()) return;
			this.patch({ busy: false, view: 'result', report: null, exported: { count: result.item_count, path: result.path } });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, error: failureText(err, 'import_export.export_failed') });
		}
	}

	show(view: DialogView): void {
		if (this.value.busy) return;
		this.patch({ view, error: '' });
	}
}
