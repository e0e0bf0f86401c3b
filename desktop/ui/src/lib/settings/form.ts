// The settings page's controls over the vault settings: read together when the page opens,
// each saved as soon as it changes. A control shows its new value at once; while its save is
// on the way a second change of the same control is ignored, and a failed save puts the old
// value back and says so.

import { get, writable, type Readable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { locale, normalizeLocale, setLanguage, type Locale } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { applyTheme, normalizeTheme, type Theme } from '$lib/theme';
import { broadcast } from '$lib/window_sync';

export type ClipboardDelay = '20' | '60' | '120' | '0';
export const CLIPBOARD_DELAYS: ClipboardDelay[] = ['20', '60', '120', '0'];
/** The auto-lock choices in minutes; 0 is "Never". */
export const AUTO_LOCK_MINUTES = [1, 5, 15, 30, 0] as const;
export const WEBSITE_ICONS_EVENT = 'corvane:website-icons-changed';

export interface SettingsValues {
	theme: Theme;
	locale: Locale;
	clearClipboard: boolean;
	clipboardDelay: ClipboardDelay;
	biometric: boolean;
	autoCheckUpdates: boolean;
	lockShortcut: boolean;
	websiteIcons: boolean;
	/** The auto-lock time-out in whole minutes; 0 is off. */
	autoLockMinutes: number;
	biometricAvailable: boolean;
}

export type Control = Exclude<keyof SettingsValues, 'biometricAvailable'>;

export type FormState =
	| { status: 'loading' }
	| { status: 'failed' }
	| { status: 'ready'; values: SettingsValues; busy: Control[] };

const on = (value: unknown) => value !== 'false';
const set = (value: unknown) => value === 'true';

function delayOf(value: unknown): ClipboardDelay {
	const text = typeof value === 'string' ? value.trim() : '';
	return (CLIPBOARD_DELAYS as string[]).includes(text) ? (text as ClipboardDelay) : '20';
}

/** How each control is stored, and what else a saved change does. */
interface Saver {
	send(value: SettingsValues[Control]): Promise<unknown>;
	/** Shown at once, and again with the old value when the save fails. */
	show?(value: SettingsValues[Control]): void;
	/** After the save succeeded. */
	after?(value: SettingsValues[Control]): Promise<unknown> | void;
	failureKey: string;
}

const setting = (key: string, text: (v: SettingsValues[Control]) => string) => (v: SettingsValues[Control]) =>
	invoke('set_setting', { key, value: text(v) });
const flag = (v: SettingsValues[Control]) => (v ? 'true' : 'false');

const SAVERS: Record<Control, Saver> = {
	theme: {
		send: setting('theme', String),
		show: (v) => applyTheme(v),
		after: (v) => broadcast({ kind: 'preference', key: 'theme', value: String(v) }),
		failureKey: 'settings.save_failed'
	},
	locale: {
		send: setting('locale', String),
		show: (v) => setLanguage(v),
		after: (v) => broadcast({ kind: 'preference', key: 'locale', value: String(v) }),
		failureKey: 'settings.save_failed'
	},
	websiteIcons: {
		send: setting('website_icons', flag),
		after: (v) => {
			if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(WEBSITE_ICONS_EVENT, { detail: v }));
			return broadcast({ kind: 'preference', key: 'website_icons', value: flag(v) });
		},
		failureKey: 'settings.save_failed'
	},
	lockShortcut: {
		send: setting('lock_shortcut', flag),
		after: (v) => broadcast({ kind: 'preference', key: 'lock_shortcut', value: flag(v) }),
		failureKey: 'settings.save_failed'
	},
	clearClipboard: { send: setting('clear_clipboard', flag), failureKey: 'settings.save_failed' },
	clipboardDelay: { send: setting('clipboard_clear_delay', String), failureKey: 'settings.save_failed' },
	autoCheckUpdates: { send: setting('auto_check_updates', flag), failureKey: 'settings.save_failed' },
	biometric: { send: setting('biometric', flag), failureKey: 'settings.save_failed' },
	autoLockMinutes: {
		send: (v) => invoke('set_auto_lock_timeout', { seconds: Number(v) * 60 }),
		failureKey: 'settings.save_lock_timeout_failed'
	}
};

export class SettingsForm {
	private readonly current = writable<FormState>({ status: 'loading' });
	readonly state: Readable<FormState> = { subscribe: this.current.subscribe };
	// The newest change of each control; only that one may end the control's busy mark.
	private readonly latest = new Map<Control, number>();
	private changes = 0;
	private loads = 0;

	get values(): SettingsValues | null {
		const s = get(this.current);
		return s.status === 'ready' ? s.values : null;
	}

	async load(): Promise<void> {
		const load = ++this.loads;
		this.current.set({ status: 'loading' });
		const read = (key: string) => invoke('get_setting', { key });
		let answers: unknown[];
		try {
			answers = await Promise.all([
				read('theme'),
				read('locale'),
				read('language'),
				read('clipboard_clear_delay'),
				read('clear_clipboard'),
				read('biometric'),
				read('auto_check_updates'),
				invoke('get_auto_lock_timeout'),
				invoke('is_biometric_available'),
				read('lock_shortcut'),
				read('website_icons')
			]);
		} catch {
			if (load === this.loads) this.current.set({ status: 'failed' });
			return;
		}
		if (load !== this.loads) return;
		const [theme, storedLocale, language, delay, clear, biometric, autoCheck, timeout, available, lockShortcut, icons] = answers;
		let lang = normalizeLocale(storedLocale);
		if (lang === null && (storedLocale === null || storedLocale === undefined)) {
			// The older key: applied once and written under the new one.
			const older = normalizeLocale(language);
			if (older !== null) {
				lang = older;
				setLanguage(older);
				invoke('set_setting', { key: 'locale', value: older }).catch(() => {});
			}
		}
		const secs = Number(timeout);
		this.current.set({
			status: 'ready',
			busy: [],
			values: {
				theme: normalizeTheme(theme),
				locale: lang ?? get(locale),
				clearClipboard: on(clear),
				clipboardDelay: delayOf(delay),
				biometric: set(biometric),
				autoCheckUpdates: on(autoCheck),
				lockShortcut: on(lockShortcut),
				websiteIcons: on(icons),
				autoLockMinutes: Number.isFinite(secs) && secs > 0 ? Math.floor(secs / 60) : 0,
				biometricAvailable: available === true
			}
		});
	}

	isBusy(control: Control): boolean {
		const s = get(this.current);
		return s.status === 'ready' && s.busy.includes(control);
	}

	/** Sets a control and saves it; false when it was ignored or the save failed. */
	async change<C extends Control>(control: C, value: SettingsValues[C]): Promise<boolean> {
		const s = get(this.current);
		if (s.status !== 'ready' || s.busy.includes(control)) return false;
		const old = s.values[control];
		if (old === value) return true;
		const saver = SAVERS[control];
		const change = ++this.changes;
		this.latest.set(control, change);
		this.patch(control, value, true);
		saver.show?.(value);
		try {
			await saver.send(value);
		} catch (err) {
			if (this.latest.get(control) === change) {
				this.patch(control, old, false);
				saver.show?.(old);
			}
			notify('error', failureText(err, saver.failureKey));
			return false;
		}
		if (this.latest.get(control) === change) this.patch(control, value, false);
		await saver.after?.(value);
		return true;
	}

	/** Records a value that a flow of its own has already made true (Touch ID). */
	assume<C extends Control>(control: C, value: SettingsValues[C]): void {
		if (get(this.current).status === 'ready') this.patch(control, value, this.isBusy(control));
	}

	private patch<C extends Control>(control: C, value: SettingsValues[C], busy: boolean): void {
		this.current.update((s) => {
			if (s.status !== 'ready') return s;
			const others = s.busy.filter((c) => c !== control);
			return { ...s, values: { ...s.values, [control]: value }, busy: busy ? [...others, control] : others };
		});
	}
}

/** The text of an auto-lock choice. */
export function autoLockLabelKey(minutes: number): string {
	return minutes === 0 ? 'settings.lock_never' : `settings.lock_${minutes}min`;
}

/** The text of a clipboard delay. */
export function clipboardDelayLabelKey(delay: ClipboardDelay): string {
	return delay === '0' ? 'settings.delay_never' : `settings.delay_${delay}s`;
}
