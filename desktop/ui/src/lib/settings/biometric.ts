// Touch ID in the security section, offered only where the machine has it: turning it on
// proves the master password first, turning it off asks once.

import { commandError } from '$lib/errors';
import { invoke } from '$lib/ipc';
import type { SettingsForm } from './form';

// The backend's own text of a wrong master password in older answers.
const WRONG_PASSWORD_TEXT = '密码错误';

export type BiometricOutcome = { ok: true } | { ok: false; key: string };

export async function enableBiometric(form: SettingsForm, password: string): Promise<BiometricOutcome> {
	try {
		await invoke('setup_biometric', { password });
	} catch (err) {
		const e = commandError('setup_biometric', err);
		const wrong = e.code === 'wrong_password' || e.message.includes(WRONG_PASSWORD_TEXT);
		return { ok: false, key: wrong ? 'settings.bio_wrong_password' : 'settings.bio_setup_failed' };
	}
	form.assume('biometric', true);
	// Touch ID is set up now whatever happens to the record of it.
	await invoke('set_setting', { key: 'biometric', value: 'true' }).catch(() => {});
	return { ok: true };
}

export async function disableBiometric(form: SettingsForm): Promise<BiometricOutcome> {
	try {
		await invoke('disable_biometric');
	} catch {
		return { ok: false, key: 'settings.touchid_disable_failed' };
	}
	form.assume('biometric', false);
	await invoke('set_setting', { key: 'biometric', value: 'false' }).catch(() => {});
	return { ok: true };
}
