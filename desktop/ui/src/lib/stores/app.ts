// The central interface state of one window: which view is up, the vault snapshot and the
// vault window's navigation. Two counters make late answers harmless: a call remembers them
// and `appView`, and its answer is applied only if none has changed meanwhile. The backend
// is never asked to cancel anything.

import { get, writable } from 'svelte/store';
import type { Folder, ItemSummary, VaultSnapshot } from '$lib/commands';
import { invoke, invokeBackground, listen, type Unlisten } from '$lib/ipc';
import { errorDetail } from '$lib/errors';
import { reportError } from '$lib/reporting';
import { broadcast } from '$lib/window_sync';

export type AppView =
	| 'loading'
	| 'startup_error'
	| 'first_run'
	| 'locked'
	| 'unlocked'
	| 'reset_password'
	| 'reauth'
	| 'recover_code';

export type { Folder, ItemSummary, VaultSnapshot } from '$lib/commands';

export interface AppState {
	appView: AppView;
	email: string | null;
	items: ItemSummary[];
	folders: Folder[];
	searchQuery: string;
	selectedItemId: string | null;
	activeCategory: string;
	activeFolderId: string | null;
	activeTagName: string | null;
	recentItemIds: string[];
	refreshing: boolean;
	refreshError: string | null;
	/** Token and e-mail of a password-reset link, while `appView` is "reset_password". */
	resetToken: string | null;
	resetEmail: string | null;
	/** The view that "reset_password", "recover_code" and "reauth" go back to. */
	returnView: AppView | null;
	/** The e-mail the re-authentication form starts with, when this device's account has none. */
	reauthEmail: string | null;
}

/** The views of the account-entry flows that open over another view. */
export type EntryView = 'reset_password' | 'recover_code' | 'reauth';

const RECENT_LIMIT = 5;

function initialState(): AppState {
	return {
		appView: 'loading',
		email: null,
		items: [],
		folders: [],
		searchQuery: '',
		selectedItemId: null,
		activeCategory: 'all',
		activeFolderId: null,
		activeTagName: null,
		recentItemIds: [],
		refreshing: false,
		refreshError: null,
		resetToken: null,
		resetEmail: null,
		returnView: null,
		reauthEmail: null
	};
}

/** The vault's part of the state, as a lock leaves it. */
function lockedVaultState(): Partial<AppState> {
	return {
		items: [],
		folders: [],
		selectedItemId: null,
		recentItemIds: [],
		searchQuery: '',
		activeCategory: 'all',
		activeFolderId: null,
		activeTagName: null,
		refreshing: false,
		refreshError: null
	};
}

/** What a call saw when it was made; see `isCurrent`. */
export interface CallToken {
	listener: number;
	snapshot: number;
	view: AppView;
}

/**
 * How a lock came: asked for in a window of ours (a lock button, a shortcut, Lock Now) or
 * announced by the program alone (the idle time-out, sleep, the screen lock, the tray).
 */
export interface LockCause {
	asked: boolean;
}

/** Hooks other modules use to clear their own caches with the locked state. */
type LockHook = (cause: LockCause) => void;

export class AppStore {
	readonly state = writable<AppState>(initialState());
	/** The snapshot generation, offered to every screen as the session version. */
	readonly sessionVersion = writable(0);

	private listenerGeneration = 0;
	private snapshotGeneration = 0;
	private unlisteners: Unlisten[] = [];
	private refreshPending = false;
	// A person asked for the round still to come (see `refresh`).
	private refreshAttended = false;
	private refreshRunning: Promise<void> | null = null;
	private lockHooks = new Set<LockHook>();
	// A lock this window asked for and applied before the program announced it.
	private lockAnnouncementOwed = false;
	// The next lock announced is one a window of ours asked for.
	private lockAsked = false;

	get value(): AppState {
		return get(this.state);
	}

	private patch(changes: Partial<AppState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	capture(): CallToken {
		return { listener: this.listenerGeneration, snapshot: this.snapshotGeneration, view: this.value.appView };
	}

	isCurrent(token: CallToken): boolean {
		return (
			token.listener === this.listenerGeneration &&
			token.snapshot === this.snapshotGeneration &&
			token.view === this.value.appView
		);
	}

	get generation(): number {
		return this.snapshotGeneration;
	}

	onLock(hook: LockHook): () => void {
		this.lockHooks.add(hook);
		return () => this.lockHooks.delete(hook);
	}

	/** Start-up of the window; also what the retry button of the start-up error runs. */
	async init(): Promise<void> {
		this.listenerGeneration += 1;
		this.removeListeners();
		// An announcement owed to the listeners just removed will not reach the new ones.
		this.lockAnnouncementOwed = false;
		this.lockAsked = false;
		this.patch({ appView: 'loading' });
		const generation = this.listenerGeneration;

		const registered: Unlisten[] = [];
		try {
			registered.push(await listen('auto-lock', () => this.lockAnnounced()));
			// Reloads the backend announces are never the person's activity.
			registered.push(await listen('vault-key-material-ready', () => void this.refresh(true)));
			registered.push(await listen('sync-updated', () => void this.refresh(true)));
			// A login the browser extension saved: the open list shows it at once.
			registered.push(await listen('vault-changed', () => void this.refresh(true)));
		} catch (err) {
			for (const unlisten of registered) unlisten();
			if (generation === this.listenerGeneration) {
				reportError(err, 'handled');
				this.patch({ appView: 'startup_error' });
			}
			return;
		}
		if (generation !== this.listenerGeneration) {
			for (const unlisten of registered) unlisten();
			return;
		}
		this.unlisteners = registered;

		const token = this.capture();
		try {
			const status: unknown = await invoke('get_app_status');
			if (!this.isCurrent(token)) return;
			if (status === 'unlocked') {
				const [email, snapshot] = await Promise.all([
					invoke('get_account_email'),
					invoke('get_vault_snapshot')
				]);
				if (!this.isCurrent(token)) return;
				this.patch({
					email: email ?? null,
					items: snapshot?.items ?? [],
					folders: snapshot?.folders ?? [],
					appView: 'unlocked'
				});
			} else if (status === 'locked' || status === 'first_run') {
				this.patch({ appView: status });
			} else {
				this.patch({ appView: 'startup_error' });
			}
		} catch (err) {
			if (!this.isCurrent(token)) return;
			reportError(err, 'handled');
			this.patch({ appView: 'startup_error' });
		}
	}

	private removeListeners(): void {
		for (const unlisten of this.unlisteners) unlisten();
		this.unlisteners = [];
	}

	/** Stops listening; for a page that goes away. */
	dispose(): void {
		this.listenerGeneration += 1;
		this.removeListeners();
	}

	setView(appView: AppView, extra: Partial<AppState> = {}): void {
		this.patch({ ...extra, appView });
	}

	/** Opens an account-entry flow over the current view, which it goes back to. */
	openEntry(view: EntryView, extra: Partial<AppState> = {}): void {
		const current = this.value.appView;
		const entry = current === 'reset_password' || current === 'recover_code' || current === 'reauth';
		this.patch({ ...extra, returnView: entry ? this.value.returnView : current, appView: view });
	}

	/**
	 * Leaves an account-entry flow. An open vault is shown again; otherwise the start-up status
	 * decides, since a re-authentication may follow an account that now exists on the device.
	 */
	leaveEntry(): Promise<void> {
		const back = this.value.returnView;
		this.patch({ returnView: null, resetToken: null, resetEmail: null, reauthEmail: null });
		if (back === 'unlocked') {
			this.patch({ appView: 'unlocked' });
			return Promise.resolve();
		}
		if (this.value.appView !== 'reauth' && (back === 'locked' || back === 'first_run')) {
			this.patch({ appView: back });
			return Promise.resolve();
		}
		return this.init();
	}

	/** Takes over the answer of an unlock, sign-in or recovery. */
	applyUnlockResult(email: string | null, snapshot: VaultSnapshot): void {
		this.snapshotGeneration += 1;
		this.sessionVersion.set(this.snapshotGeneration);
		this.patch({
			refreshError: null,
			email,
			items: snapshot.items ?? [],
			folders: snapshot.folders ?? [],
			appView: 'unlocked',
			resetToken: null,
			resetEmail: null,
			returnView: null,
			reauthEmail: null
		});
	}

	/** The locked state: everything of the vault is dropped from memory. */
	applyLocked(): void {
		const view = this.value.appView;
		// A lock can be announced for a vault that was never open (the tray locks
		// unconditionally). Without an account there is nothing to unlock, and a start-up
		// still in flight would have its answer dropped, so those views stay as they are.
		if (view === 'loading') {
			void this.init();
			return;
		}
		if (view === 'first_run' || view === 'startup_error') return;
		// An account-entry flow holds no vault data, and a reset or recovery locks the vault
		// itself before it installs the new account: a lock announced meanwhile must not end
		// the flow, or the new Secret Key it is about to show would be lost. Opened over the
		// vault, the flow now leads back to the lock screen, and the vault's rows go.
		if (view === 'reset_password' || view === 'recover_code' || view === 'reauth') {
			if (this.value.returnView === 'unlocked') {
				this.patch({ returnView: 'locked', ...lockedVaultState() });
				for (const hook of this.lockHooks) hook({ asked: true });
			}
			return;
		}
		// Only the lock that ends an open vault can have been asked for or not; a lock
		// announced again finds nothing open.
		const cause: LockCause = { asked: this.lockAsked || view !== 'unlocked' };
		this.lockAsked = false;
		this.snapshotGeneration += 1;
		this.sessionVersion.set(this.snapshotGeneration);
		this.refreshPending = false;
		this.refreshAttended = false;
		this.patch({
			appView: 'locked',
			returnView: null,
			resetToken: null,
			resetEmail: null,
			reauthEmail: null,
			...lockedVaultState()
		});
		for (const hook of this.lockHooks) hook(cause);
	}

	/** The other window asked for the lock the program is about to announce. */
	expectLock(): void {
		if (this.value.appView === 'unlocked') this.lockAsked = true;
	}

	/**
	 * Locks from the interface: the other window is told, then the command, then the locked
	 * state. The program announces this lock as it announces any other, before or after the
	 * command's answer; the lock is applied once, as a second one would drop an unlock begun
	 * on the lock screen meanwhile. The other window learns the lock was asked for from the
	 * broadcast, which the shell delivers before the announcement since it is sent first.
	 */
	async lock(): Promise<void> {
		const generation = this.snapshotGeneration;
		let locked = true;
		this.lockAsked = this.value.appView === 'unlocked';
		void broadcast({ kind: 'lock' });
		try {
			await invoke('lock');
		} catch (err) {
			locked = false;
			reportError(err, 'handled');
		}
		if (locked && this.value.appView === 'locked' && this.snapshotGeneration !== generation) return;
		this.applyLocked();
		this.lockAnnouncementOwed = locked;
	}

	private lockAnnounced(): void {
		if (this.lockAnnouncementOwed) {
			this.lockAnnouncementOwed = false;
			return;
		}
		this.applyLocked();
	}

	/**
	 * Reloads the snapshot; a reload asked for while one runs makes it loop once more.
	 * `background`: for an event, not for something the person did, so the round is not their
	 * activity (see `invokeBackground`) unless a person asked for it too.
	 */
	refresh(background = false): Promise<void> {
		if (this.value.appView !== 'unlocked') return Promise.resolve();
		if (!background) this.refreshAttended = true;
		if (this.refreshRunning) {
			this.refreshPending = true;
			return this.refreshRunning;
		}
		this.refreshRunning = this.refreshLoop().finally(() => {
			this.refreshRunning = null;
		});
		return this.refreshRunning;
	}

	private async refreshLoop(): Promise<void> {
		do {
			this.refreshPending = false;
			const attended = this.refreshAttended;
			this.refreshAttended = false;
			this.patch({ refreshing: true });
			const token = this.capture();
			// A stale round is dropped, but a reload asked for in the newer session (the lock
			// cleared any earlier request) still gets its own round below.
			try {
				const snapshot = await (attended ? invoke : invokeBackground)('get_vault_snapshot');
				if (!this.isCurrent(token)) continue;
				this.applySnapshot(snapshot);
			} catch (err) {
				if (!this.isCurrent(token)) continue;
				this.patch({ refreshError: errorDetail(err) });
				reportError(err, 'handled');
			}
		} while (this.refreshPending && this.value.appView === 'unlocked');
		this.refreshPending = false;
		this.patch({ refreshing: false });
	}

	private applySnapshot(snapshot: VaultSnapshot): void {
		const items = snapshot?.items ?? [];
		const folders = snapshot?.folders ?? [];
		this.state.update((s) => {
			const ids = new Set(items.map((item) => item.id));
			const next: AppState = {
				...s,
				items,
				folders,
				refreshError: null,
				selectedItemId: s.selectedItemId !== null && ids.has(s.selectedItemId) ? s.selectedItemId : null,
				recentItemIds: s.recentItemIds.filter((id) => ids.has(id))
			};
			const folderGone = s.activeFolderId !== null && !folders.some((f) => f.id === s.activeFolderId);
			const tagGone =
				s.activeTagName !== null && !items.some((item) => item.tags?.includes(s.activeTagName as string));
			if (folderGone || tagGone) {
				next.activeCategory = 'all';
				next.activeFolderId = null;
				next.activeTagName = null;
			}
			return next;
		});
	}

	/** Selects an item and keeps it at the front of the recent list. */
	selectItem(id: string | null): void {
		this.state.update((s) => ({
			...s,
			selectedItemId: id,
			recentItemIds: id === null ? s.recentItemIds : [id, ...s.recentItemIds.filter((r) => r !== id)].slice(0, RECENT_LIMIT)
		}));
	}
}

export const app = new AppStore();
