// The security view: the local health report and its score, the breach check, the vault's
// fingerprint that tells when either is out of date, and the last breach check kept in a vault
// setting. A stored check is outside input like any other: it is read only when every field
// has the expected type and size. A check called off is shown as such and never stored.

import { get, writable } from 'svelte/store';
import type { BreachProgress, BreachRow, HealthIssue, HealthReport, ItemSummary } from '$lib/commands';
import { commandError, failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, listen, type Unlisten } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { kindFromDisplay } from '$lib/vault/kinds';
import { ViewSession } from './session';

export const SNAPSHOT_SETTING = 'security_breach_snapshot_v1';
export const PROGRESS_EVENT = 'breach-check-progress';
export const STALE_AFTER_MS = 7 * 86_400_000;
export const STALE_CHECK_MS = 60_000;
const FUTURE_SLACK_MS = 300_000;
const MAX_ROWS = 10_000;
const MAX_COUNT = 4_294_967_295;

/** FNV-1a, 32 bits, over the UTF-16 code units of the text. */
export function fnv1a(text: string): number {
	let hash = 2166136261;
	for (let i = 0; i < text.length; i++) {
		hash ^= text.charCodeAt(i);
		hash = Math.imul(hash, 16777619) >>> 0;
	}
	return hash >>> 0;
}

/** The number of items, a colon and the hash of every item's id and time of change. */
export function vaultFingerprint(items: Pick<ItemSummary, 'id' | 'updated_at'>[]): string {
	const texts = items.map((i) => `${i.id}:${i.updated_at ?? ''}`).sort();
	return `${items.length}:${fnv1a(texts.join('|')).toString(16)}`;
}

export interface BreachSnapshot {
	version: 1;
	checkedAt: string;
	vaultSnapshot: string;
	results: BreachRow[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The stored check when it is well formed, else null (it is then ignored). */
export function parseSnapshot(text: unknown, now: number): BreachSnapshot | null {
	if (typeof text !== 'string') return null;
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return null;
	}
	if (!isRecord(value) || value.version !== 1) return null;
	const { checkedAt, vaultSnapshot, results } = value;
	if (typeof checkedAt !== 'string' || checkedAt.length > 64) return null;
	const at = Date.parse(checkedAt);
	if (Number.isNaN(at) || at > now + FUTURE_SLACK_MS) return null;
	if (typeof vaultSnapshot !== 'string' || vaultSnapshot.length > 128) return null;
	if (!Array.isArray(results) || results.length > MAX_ROWS) return null;
	const rows: BreachRow[] = [];
	for (const row of results) {
		if (!isRecord(row)) return null;
		const { item_id, item_name, count } = row;
		if (typeof item_id !== 'string' || item_id.length > 128) return null;
		if (typeof item_name !== 'string' || item_name.length > 512) return null;
		if (typeof count !== 'number' || !Number.isInteger(count) || count < 0 || count > MAX_COUNT) return null;
		rows.push({ item_id, item_name, count });
	}
	return { version: 1, checkedAt, vaultSnapshot, results: rows };
}

export type ScoreLabel = 'very_safe' | 'safe' | 'good' | 'needs_improvement' | 'unsafe';

export function scoreLabel(score: number): ScoreLabel {
	if (score >= 90) return 'very_safe';
	if (score >= 80) return 'safe';
	if (score >= 60) return 'good';
	if (score >= 40) return 'needs_improvement';
	return 'unsafe';
}

export function scoreColour(score: number): 'green' | 'amber' | 'red' {
	return score >= 80 ? 'green' : score >= 60 ? 'amber' : 'red';
}

const NETWORK_WORDS = /network|offline|connect|time[\s_-]?out|dns|fetch|request|resolve/i;

/** The text of a failed breach check: a connection problem gets its own sentence. */
export function breachErrorText(error: unknown): string {
	const e = commandError('check_breaches', error);
	if (e.code === 'network_error' || NETWORK_WORDS.test(e.message)) return translate('watchtower.breach_offline');
	return failureText(error, 'watchtower.breach_failed');
}

/** A progress event's payload when it is one, else null (it is then ignored). */
export function readProgress(payload: unknown): BreachProgress | null {
	if (!isRecord(payload)) return null;
	const { done, total } = payload;
	if (typeof done !== 'number' || typeof total !== 'number') return null;
	if (!Number.isInteger(done) || !Number.isInteger(total) || done < 0 || total <= 0 || done > total) return null;
	return { done, total };
}

/** The percentage shown for a progress, whole numbers only, 100 only once done. */
export function progressPercent(progress: BreachProgress): number {
	return Math.floor((progress.done * 100) / progress.total);
}

/** The rows of check_breaches, keeping only well-formed ones. */
function readRows(answer: unknown): BreachRow[] {
	return (Array.isArray(answer) ? answer : [])
		.filter((r): r is Record<string, unknown> => isRecord(r) && typeof r.item_id === 'string')
		.map((r) => ({ item_id: String(r.item_id), item_name: String(r.item_name ?? ''), count: Number(r.count) || 0 }));
}

export type BreachStatus = 'not_checked' | 'checking' | 'safe' | 'issues' | 'stale' | 'error' | 'cancelled';

export interface Staleness {
	stale: boolean;
	reason: 'age' | 'changed' | null;
}

/** Whether a check is out of date: older than seven days, or the vault changed since. */
export function staleness(snapshot: BreachSnapshot, fingerprint: string, now: number): Staleness {
	if (now - Date.parse(snapshot.checkedAt) > STALE_AFTER_MS) return { stale: true, reason: 'age' };
	if (snapshot.vaultSnapshot !== fingerprint) return { stale: true, reason: 'changed' };
	return { stale: false, reason: null };
}

export interface SecurityState {
	report: HealthReport | null;
	/** The fingerprint the report was made for. */
	reportFingerprint: string | null;
	reportLoading: boolean;
	reportFailed: boolean;
	breach: BreachSnapshot | null;
	breachStatus: BreachStatus;
	breachError: string;
	staleReason: 'age' | 'changed' | null;
	/** While checking, once the backend has told it. */
	progress: BreachProgress | null;
	cancelling: boolean;
}

function issueList(value: unknown): HealthIssue[] {
	if (!Array.isArray(value)) return [];
	return value.filter((v): v is HealthIssue => isRecord(v) && typeof v.item_id === 'string' && typeof v.item_name === 'string');
}

/** The report with every list it is shown with, even when the answer lacks one. */
function readReport(value: unknown): HealthReport | null {
	if (!isRecord(value) || typeof value.score !== 'number') return null;
	return {
		score: Math.min(100, Math.max(0, Math.round(value.score))),
		weak: issueList(value.weak),
		reused: issueList(value.reused),
		insecure_sites: issueList(value.insecure_sites),
		missing_2fa: issueList(value.missing_2fa)
	};
}

export class SecurityView {
	readonly state = writable<SecurityState>({
		report: null,
		reportFingerprint: null,
		reportLoading: true,
		reportFailed: false,
		breach: null,
		breachStatus: 'not_checked',
		breachError: '',
		staleReason: null,
		progress: null,
		cancelling: false
	});
	private readonly session: ViewSession;
	private timer: ReturnType<typeof setInterval> | null = null;

	constructor(
		readonly store: AppStore = app,
		private readonly now: () => number = Date.now
	) {
		this.session = new ViewSession(store);
	}

	get value(): SecurityState {
		return get(this.state);
	}

	private patch(changes: Partial<SecurityState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	fingerprint(): string {
		return vaultFingerprint(this.store.value.items);
	}

	/** Opening: the report, the stored check, and the staleness check every minute. */
	async open(): Promise<void> {
		this.timer = setInterval(() => this.checkStale(), STALE_CHECK_MS);
		await Promise.all([this.rescan(), this.restoreSnapshot()]);
	}

	close(): void {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
		this.session.close();
	}

	async rescan(): Promise<void> {
		const current = this.session.guard();
		const fingerprint = this.fingerprint();
		this.patch({ reportLoading: true });
		try {
			const report = readReport(await invoke('get_health_report'));
			if (!current()) return;
			this.patch({ report, reportFingerprint: fingerprint, reportLoading: false, reportFailed: report === null });
		} catch {
			if (!current()) return;
			this.patch({ reportLoading: false, reportFailed: true });
		}
	}

	private async restoreSnapshot(): Promise<void> {
		const current = this.session.guard();
		let stored: unknown = null;
		try {
			stored = await invoke('get_setting', { key: SNAPSHOT_SETTING });
		} catch {
			return;
		}
		if (!current()) return;
		// A check made meanwhile is newer than the stored one.
		if (this.value.breach !== null || this.value.breachStatus === 'checking') return;
		const snapshot = parseSnapshot(stored, this.now());
		if (!snapshot) return;
		this.patch({ breach: snapshot, breachStatus: snapshot.results.length === 0 ? 'safe' : 'issues' });
		this.checkStale();
	}

	/** Marks the shown check stale when it expired or the vault changed; the rows stay. */
	checkStale(): void {
		const s = this.value;
		if (!s.breach || s.breachStatus === 'checking' || s.breachStatus === 'error' || s.breachStatus === 'cancelled') return;
		const st = staleness(s.breach, this.fingerprint(), this.now());
		if (st.stale) this.patch({ breachStatus: 'stale', staleReason: st.reason });
	}

	async checkBreaches(): Promise<void> {
		if (this.value.breachStatus === 'checking') return;
		const current = this.session.guard();
		const fingerprint = this.fingerprint();
		this.patch({ breachStatus: 'checking', breachError: '', progress: null, cancelling: false });
		let unlisten: Unlisten | null = null;
		try {
			unlisten = await listen(PROGRESS_EVENT, (payload) => {
				const progress = readProgress(payload);
				if (progress && current() && this.value.breachStatus === 'checking') this.patch({ progress });
			});
			const results = readRows(await invoke('check_breaches'));
			if (!current()) return;
			const snapshot: BreachSnapshot = { version: 1, checkedAt: new Date(this.now()).toISOString(), vaultSnapshot: fingerprint, results };
			this.patch({ breach: snapshot, breachStatus: results.length === 0 ? 'safe' : 'issues', staleReason: null, progress: null, cancelling: false });
			// Keeping the check is a convenience: the results on screen stand without it.
			invoke('set_setting', { key: SNAPSHOT_SETTING, value: JSON.stringify(snapshot) }).catch(() => {});
		} catch (err) {
			if (!current()) return;
			if (commandError('check_breaches', err).code === 'cancelled') {
				// Called off: the results shown stay those of the last whole check, if any.
				this.patch({ breachStatus: 'cancelled', progress: null, cancelling: false });
				return;
			}
			this.patch({ breachStatus: 'error', breachError: breachErrorText(err), progress: null, cancelling: false });
		} finally {
			unlisten?.();
		}
	}

	/** Asks the running check to stop; it then fails with the code "cancelled". */
	async cancelBreaches(): Promise<void> {
		if (this.value.breachStatus !== 'checking' || this.value.cancelling) return;
		this.patch({ cancelling: true });
		try {
			await invoke('cancel_breach_check');
		} catch {
			if (this.value.breachStatus === 'checking') this.patch({ cancelling: false });
		}
	}
}

/** Whether the vault holds any login. */
export function hasLogins(items: ItemSummary[]): boolean {
	return items.some((i) => kindFromDisplay(i.item_type) === 'login');
}
