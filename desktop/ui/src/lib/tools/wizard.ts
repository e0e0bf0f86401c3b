// The first-use wizard: the Emergency Kit, the Recovery Code, Touch ID (only where this device
// has it) and the browser extension, each of which can be skipped; finishing or leaving it
// records that it was shown, in the vault and on this device for the account.

import { get, writable } from 'svelte/store';
import { failureText } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke, openUrl } from '$lib/ipc';
import { app, type AppStore } from '$lib/stores/app';
import { markWizardSeen } from '$lib/storage';
import { ViewSession } from './session';

export const WIZARD_SETTING = 'first_use_wizard_done';
export const RECOVERY_COPY_CLEAR_SECS = 60;
export const STEPS = ['kit', 'recovery', 'touchid', 'extension'] as const;
export type Step = (typeof STEPS)[number];

/** The steps shown: Touch ID only once the device is known to have it. */
export function wizardSteps(biometricAvailable: boolean | null): Step[] {
	return STEPS.filter((s) => s !== 'touchid' || biometricAvailable === true);
}

/** The extension's store pages; settings of the build, with the published listings as default. */
export const EXTENSION_STORES = {
	chrome: import.meta.env.VITE_CORVANE_CHROME_EXTENSION_URL || 'https://chromewebstore.google.com/detail/cmhkofehndmgoafgpjgoljmohmakgkgl',
	edge: import.meta.env.VITE_CORVANE_EDGE_EXTENSION_URL || 'https://microsoftedge.microsoft.com/addons/detail/okdliefoambklplpaccogoophhiomfke'
} as const;

export interface WizardState {
	step: number;
	busy: boolean;
	/** The Recovery Code, shown once. */
	recoveryCode: string | null;
	recoveryError: string;
	biometricAvailable: boolean | null;
	touchIdDone: boolean;
	touchIdError: string;
	extensionConnected: boolean | null;
	extensionError: string;
	finishError: string;
}

export class Wizard {
	readonly state = writable<WizardState>({
		step: 0,
		busy: false,
		recoveryCode: null,
		recoveryError: '',
		biometricAvailable: null,
		touchIdDone: false,
		touchIdError: '',
		extensionConnected: null,
		extensionError: '',
		finishError: ''
	});
	private readonly session: ViewSession;

	constructor(private readonly store: AppStore = app) {
		this.session = new ViewSession(store);
	}

	get steps(): Step[] {
		return wizardSteps(this.value.biometricAvailable);
	}

	get value(): WizardState {
		return get(this.state);
	}

	private patch(changes: Partial<WizardState>): void {
		this.state.update((s) => ({ ...s, ...changes }));
	}

	get stepName(): Step {
		return this.steps[this.value.step];
	}

	async open(): Promise<void> {
		const current = this.session.guard();
		let available = false;
		try {
			available = (await invoke('is_biometric_available')) === true;
		} catch {
			// Unknown counts as absent: the step is left out.
		}
		if (!current()) return;
		// The step comes in before the extension's; someone already past it stays where they are.
		const past = this.stepName === 'extension';
		this.patch({ biometricAvailable: available, step: available && past ? this.value.step + 1 : this.value.step });
	}

	next(): void {
		if (this.value.busy) return;
		this.patch({ step: Math.min(this.steps.length - 1, this.value.step + 1) });
	}

	back(): void {
		if (this.value.busy) return;
		this.patch({ step: Math.max(0, this.value.step - 1) });
	}

	async generateRecoveryCode(): Promise<void> {
		if (this.value.busy) return;
		const current = this.session.guard();
		this.patch({ busy: true, recoveryError: '' });
		try {
			const answer = await invoke('setup_recovery_code');
			if (!current()) return;
			this.patch({ busy: false, recoveryCode: typeof answer?.recovery_code === 'string' ? answer.recovery_code : null });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, recoveryError: failureText(err, 'wizard.recovery_failed_hint') });
		}
	}

	async copyRecoveryCode(): Promise<boolean> {
		const code = this.value.recoveryCode;
		if (!code) return false;
		try {
			await invoke('clipboard_copy', { text: code, clearAfterSecs: RECOVERY_COPY_CLEAR_SECS });
			return true;
		} catch {
			return false;
		}
	}

	/** Touch ID with the master password; the caller clears its field whatever the answer. */
	async enableTouchId(password: string): Promise<void> {
		if (this.value.busy || password === '') return;
		const current = this.session.guard();
		this.patch({ busy: true, touchIdError: '' });
		try {
			await invoke('setup_biometric', { password });
			if (!current()) return;
			this.patch({ busy: false, touchIdDone: true });
		} catch (err) {
			if (!current()) return;
			this.patch({ busy: false, touchIdError: failureText(err, 'lock.touchid_setup_failed') });
		}
	}

	async openStore(browser: keyof typeof EXTENSION_STORES): Promise<void> {
		try {
			await openUrl(EXTENSION_STORES[browser]);
			this.patch({ extensionError: '' });
		} catch {
			this.patch({ extensionError: translate('wizard.extension_open_failed') });
		}
	}

	async checkExtension(): Promise<void> {
		const current = this.session.guard();
		try {
			const status = await invoke('get_extension_connection_status');
			if (current()) this.patch({ extensionConnected: status?.recently_connected === true });
		} catch {
			if (current()) this.patch({ extensionConnected: false });
		}
	}

	/** "Finish": the wizard stays open when its state cannot be saved. Gives whether it may close. */
	async finish(): Promise<boolean> {
		if (this.value.busy) return false;
		const current = this.session.guard();
		this.patch({ busy: true, finishError: '' });
		markWizardSeen(get(this.store.state).email);
		try {
			await invoke('set_setting', { key: WIZARD_SETTING, value: 'true' });
		} catch {
			if (current()) this.patch({ busy: false, finishError: translate('wizard.finish_failed') });
			return false;
		}
		this.patch({ busy: false });
		return true;
	}

	/** "Exit wizard": recorded too, but a failure does not hold the wizard open. */
	exit(): void {
		markWizardSeen(get(this.store.state).email);
		invoke('set_setting', { key: WIZARD_SETTING, value: 'true' }).catch(() => {});
	}

	close(): void {
		this.session.close();
		this.patch({ recoveryCode: null });
	}
}
