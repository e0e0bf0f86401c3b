// Copying from the vault window. Hidden values (hidden fields and the kinds password, pin and
// totp) are copied with the clearing delay of the settings; every other value stays until the
// user copies something else. Every copy in the window, the shortcut included, goes through here.

import { causeSentence } from '$lib/errors';
import { translate } from '$lib/i18n';
import { invoke } from '$lib/ipc';
import { notify } from '$lib/notices';
import { isSecretKind } from './kinds';
import { sentences } from './texts';

export const DEFAULT_CLEAR_SECS = 20;

/** The clearing delay in seconds from the settings; 0 means never. */
export async function clipboardDelay(): Promise<number> {
	let clear: string | null = null;
	let delay: string | null = null;
	try {
		[clear, delay] = await Promise.all([
			invoke('get_setting', { key: 'clear_clipboard' }),
			invoke('get_setting', { key: 'clipboard_clear_delay' })
		]);
	} catch {
		// Settings unreadable: clear after the default rather than leave a secret behind.
		return DEFAULT_CLEAR_SECS;
	}
	if (clear === 'false') return 0;
	if (delay === null || delay === undefined) return DEFAULT_CLEAR_SECS;
	const text = String(delay).trim();
	// An unreadable delay must not mean "never clear": it falls back to the default.
	if (!/^\d+$/.test(text)) return DEFAULT_CLEAR_SECS;
	const secs = Number(text);
	return Number.isSafeInteger(secs) ? secs : DEFAULT_CLEAR_SECS;
}

export function isHiddenValue(field: { field_type: string; hidden?: boolean }): boolean {
	return field.hidden === true || isSecretKind(field.field_type);
}

/**
 * Copies a value and tells the user: `message` is the success text; the clearing delay is
 * added when there is one. Gives whether the copy succeeded.
 */
export async function copyText(text: string, hidden: boolean, message: string, failure = translate('item_list.copy_failed')): Promise<boolean> {
	const secs = hidden ? await clipboardDelay() : 0;
	try {
		await invoke('clipboard_copy', { text, clearAfterSecs: secs });
	} catch (err) {
		const cause = causeSentence(err);
		notify('error', cause ? sentences(failure, cause) : failure);
		return false;
	}
	notify('success', secs > 0 ? sentences(message, translate('common.clipboard_auto_clear_secs', { secs })) : message);
	return true;
}

/** The current code of a one-time password, without spaces. */
export async function currentTotp(secretUri: string): Promise<string> {
	const code = await invoke('generate_totp', { secretUri });
	return String(code).replace(/\s+/g, '');
}
