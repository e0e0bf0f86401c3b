// Every failed command is reduced to this one shape before a screen looks at it, so screens
// branch on `code` alone whatever the backend or the framework answered. What a screen shows
// for a failure is always a sentence of the interface's texts: the error's own message is the
// program's (English, often technical) and goes to the program's log, never to the screen.

import type { CommandName, ErrorOf, RawCommandName } from '$lib/commands';
import { translate } from '$lib/i18n';
import { sentences } from '$lib/vault/texts';

export interface UiError<Code extends string = string> {
	code: Code;
	message: string;
	/** Set for refused cloud authentication requests: the service's wait, whole seconds. */
	retry_after_seconds?: number;
}

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null;
}

function text(value: unknown): string {
	if (typeof value === 'string') return value;
	if (value instanceof Error) return value.message;
	if (value === undefined) return '';
	try {
		const json = JSON.stringify(value);
		return json === undefined ? String(value) : json;
	} catch {
		return String(value);
	}
}

export function normalizeError(error: unknown): UiError {
	if (isRecord(error) && 'code' in error && 'message' in error) {
		const code = text(error.code);
		if (code === 'auth_request' && isRecord(error.message)) {
			const inner = error.message;
			const wait = Number(inner.retry_after_seconds);
			return {
				code: text(inner.code),
				message: '',
				retry_after_seconds: Number.isFinite(wait) && wait > 0 ? wait : 0
			};
		}
		return { code, message: text(error.message) };
	}
	if (isRecord(error) && typeof error.message === 'string') {
		return { code: 'internal', message: error.message };
	}
	return { code: 'internal', message: text(error) };
}

/**
 * The failure of one command, typed with the codes that command is documented to answer, so a
 * screen's test for a code the command never gives fails the type check.
 */
export function commandError<K extends CommandName | RawCommandName>(_command: K, error: unknown): UiError<ErrorOf<K>> {
	return normalizeError(error) as UiError<ErrorOf<K>>;
}

// The sentence of each failure kind that says something a person can act on. Kinds without one
// (an internal failure, an unknown code) leave the screen's own sentence alone.
const CAUSE_KEYS: Record<string, string> = {
	wrong_password: 'errors.wrong_password',
	session_locked: 'errors.session_locked',
	rate_limited: 'errors.rate_limited',
	database_error: 'errors.database_error',
	network_error: 'errors.network_error',
	auth_expired: 'errors.auth_expired',
	reauth_required: 'errors.reauth_required',
	restart_required: 'errors.restart_required',
	sync_conflict: 'errors.sync_conflict',
	key_material_invalid: 'errors.key_material_invalid',
	invalid_input: 'errors.invalid_input',
	secret_key_not_found: 'errors.secret_key_not_found',
	not_found: 'errors.not_found'
};

/** The interface's sentence for why a command failed; '' when its kind has none. */
export function causeSentence(error: unknown): string {
	const key = CAUSE_KEYS[normalizeError(error).code];
	return key === undefined ? '' : translate(key);
}

/** The cause's sentence for a text that names the failure ("Restart failed: {error}"). */
export function errorDetail(error: unknown): string {
	return causeSentence(error) || translate('errors.internal');
}

// Screen sentences that already say what the cause's sentence would: "Check the code and try
// again" needs no "Check what you entered and try again" after it.
const COVERED_CAUSES: Record<string, string[]> = {
	'verify.failed': ['invalid_input']
};

/**
 * What a screen shows for a failure: its own sentence (the key's), followed by the cause's
 * sentence when there is one and the own sentence does not already say it.
 */
export function failureText(error: unknown, key: string, params?: Record<string, string | number>): string {
	const own = translate(key, params);
	if (COVERED_CAUSES[key]?.includes(normalizeError(error).code)) return own;
	const cause = causeSentence(error);
	return cause === '' ? own : sentences(own, cause);
}
