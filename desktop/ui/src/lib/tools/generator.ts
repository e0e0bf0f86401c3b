// The password generator: options, regeneration 80 ms after the last change (a newer change
// cancels the pending one and makes an older answer stale), copying, and the recent list that
// lives only as long as the view.

import { get, writable } from 'svelte/store';
import type { GeneratedPassword, PassphraseRequest, PasswordRequest } from '$lib/commands';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { copyText } from '$lib/vault/clipboard';
import { ViewSession } from './session';

export const REGENERATE_MS = 80;
export const RECENT_LIMIT = 5;
export const LENGTH_RANGE = { min: 8, max: 64 } as const;
export const WORDS_RANGE = { min: 3, max: 10 } as const;
export const SEPARATORS = ['-', '.', '_', ' ', ','] as const;

export type Mode = 'password' | 'passphrase';
export type CharClass = 'uppercase' | 'lowercase' | 'digits' | 'symbols';

export interface GeneratorOptions {
	mode: Mode;
	password: PasswordRequest;
	passphrase: PassphraseRequest;
}

export interface RecentEntry {
	value: string;
	mode: Mode;
	/** When it was copied, ms since the epoch. */
	at: number;
}

export interface GeneratorState {
	options: GeneratorOptions;
	result: GeneratedPassword | null;
	generating: boolean;
	failed: boolean;
	/** Shown when the last character class would be switched off. */
	charsetRequired: boolean;
	recent: RecentEntry[];
}

export function defaultOptions(): GeneratorOptions {
	return {
		mode: 'password',
		password: { length: 20, uppercase: true, lowercase: true, digits: true, symbols: true },
		passphrase: { words: 5, separator: '-', capitalize: true, include_number: true }
	};
}

function clamp(value: number, range: { min: number; max: number }, fallback: number): number {
	if (!Number.isFinite(value)) return fallback;
	return Math.min(range.max, Math.max(range.min, Math.round(value)));
}

/** The recent list after a copy: newest first, no duplicates, at most five. */
export function addRecent(list: RecentEntry[], entry: RecentEntry): RecentEntry[] {
	return [entry, ...list.filter((e) => e.value !== entry.value)].slice(0, RECENT_LIMIT);
}

/** The label of a score from 0 to 4, "Very Weak" to "Very Strong". */
export function scoreLabel(score: number): string {
	const s = Number.isInteger(score) ? Math.min(4, Math.max(0, score)) : 0;
	return translate(`register.strength_${s + 1}`);
}

export class Generator {
	readonly state = writable<GeneratorState>({
		options: defaultOptions(),
		result: null,
		generating: false,
		failed: false,
		charsetRequired: false,
		recent: []
	});
	private readonly session: ViewSession;
	private timer: ReturnType<typeof setTimeout> | null = null;
	/** Bumped with every change of the options; an answer for an older one is dropped. */
	private revision = 0;

	constructor(store: AppStore = app) {
		this.session = new ViewSession(store);
	}

	get value(): GeneratorState {
		return get(this.state);
	}

	private patch(changes: Partial<GeneratorState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	/** Generates now, with the current options (the view's first value, "Regenerate", "Retry"). */
	generate(): Promise<void> {
		this.cancelPending();
		this.revision += 1;
		return this.request(this.revision);
	}

	private cancelPending(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
	}

	private schedule(): void {
		this.cancelPending();
		this.revision += 1;
		const revision = this.revision;
		this.timer = setTimeout(() => {
			this.timer = null;
			void this.request(revision);
		}, REGENERATE_MS);
	}

	private async request(revision: number): Promise<void> {
		const current = this.session.guard();
		const { options } = this.value;
		this.patch({ generating: true });
		try {
			const result =
				options.mode === 'password'
					? await invoke('generate_password', { req: { ...options.password } })
					: await invoke('generate_passphrase', { req: { ...options.passphrase } });
			if (!current() || revision !== this.revision) return;
			const valid = result && typeof result.password === 'string';
			this.patch({ result: valid ? result : null, generating: false, failed: !valid });
		} catch {
			if (!current() || revision !== this.revision) return;
			this.patch({ result: null, generating: false, failed: true });
		}
	}

	setMode(mode: Mode): void {
		if (this.value.options.mode === mode) return;
		this.patch({ options: { ...this.value.options, mode }, charsetRequired: false });
		this.schedule();
	}

	setLength(length: number): void {
		const password = { ...this.value.options.password, length: clamp(length, LENGTH_RANGE, 20) };
		this.patch({ options: { ...this.value.options, password } });
		this.schedule();
	}

	/** Switches a character class; the last one switched on stays on. */
	setClass(name: CharClass, on: boolean): boolean {
		const password = { ...this.value.options.password, [name]: on };
		if (!password.uppercase && !password.lowercase && !password.digits && !password.symbols) {
			this.patch({ charsetRequired: true });
			return false;
		}
		this.patch({ options: { ...this.value.options, password }, charsetRequired: false });
		this.schedule();
		return true;
	}

	setPassphrase(changes: Partial<PassphraseRequest>): void {
		const next = { ...this.value.options.passphrase, ...changes };
		next.words = clamp(next.words, WORDS_RANGE, 5);
		if (!(SEPARATORS as readonly string[]).includes(next.separator)) next.separator = '-';
		this.patch({ options: { ...this.value.options, passphrase: next } });
		this.schedule();
	}

	/** Copies the shown value (or a recent one) as a hidden value and keeps it in the recent list. */
	async copy(entry?: RecentEntry): Promise<boolean> {
		const value = entry?.value ?? this.value.result?.password;
		if (!value) return false;
		const mode = entry?.mode ?? this.value.options.mode;
		const current = this.session.guard();
		const ok = await copyText(
			value,
			true,
			translate(mode === 'password' ? 'generator.password_copied' : 'generator.passphrase_copied'),
			translate(mode === 'password' ? 'generator.password_copy_failed' : 'generator.passphrase_copy_failed')
		);
		if (ok && current()) this.patch({ recent: addRecent(this.value.recent, { value, mode, at: Date.now() }) });
		return ok;
	}

	/** Closing the view drops the pending change, the shown value and the recent list. */
	close(): void {
		this.cancelPending();
		this.session.close();
		this.patch({ result: null, recent: [] });
	}
}
