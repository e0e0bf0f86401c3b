// How the screens that talk to the cloud show a failure: one table from error code to text,
// the second-factor demand, and the wait a rate limit asks for.

import type { UiError } from '$lib/errors';
import type { Message } from './message';

const TEXT_OF_CODE: Record<string, string> = {
	key_material_invalid: 'recover.key_material_invalid',
	'auth/passkey_canceled': 'passkeys.canceled',
	'auth/passkey_busy': 'passkeys.busy',
	'auth/passkey_invalid': 'passkeys.invalid',
	'auth/passkey_expired': 'passkeys.expired',
	'auth/passkey_unavailable': 'passkeys.unavailable',
	'auth/passkey_conflict': 'passkeys.conflict',
	'auth/two_factor_invalid': 'two_factor.code_invalid',
	'auth/two_factor_reused': 'two_factor.code_reused',
	'auth/two_factor_setup_expired': 'two_factor.setup_expired',
	'auth/invalid_credentials': 'two_factor.password_invalid',
	wrong_password: 'two_factor.password_invalid',
	'auth/invalid_token': 'two_factor.login_expired',
	auth_expired: 'two_factor.login_expired',
	'auth/unavailable': 'two_factor.service_unavailable',
	'rate_limit/exceeded': 'two_factor.rate_limited',
	rate_limited: 'two_factor.rate_limited',
	network_error: 'errors.network_error',
	session_locked: 'errors.session_locked',
	database_error: 'errors.database_error',
	secret_key_not_found: 'errors.secret_key_not_found',
	invalid_input: 'errors.invalid_input'
};

/**
 * The text of a failed cloud request: the table's text, else the screen's general one. The
 * error's own message is the program's and never shown; it only tells a taken address apart.
 */
export function authErrorMessage(error: UiError): Message {
	if (error.code === 'invalid_input') {
		if (error.message.startsWith('Email already registered')) return { key: 'register.email_taken' };
		if (error.message.startsWith('Remove the current device account')) return { key: 'reset_password.other_account' };
	}
	const key = TEXT_OF_CODE[error.code];
	return { key: key ?? 'two_factor.request_failed' };
}

/** The sign-in, the recovery and the reset park their flow and ask for a second factor. */
export function isTwoFactorRequired(error: UiError): boolean {
	return error.code === 'two_factor_required' || error.message === '2FA_REQUIRED';
}

export const MAX_RATE_LIMIT_WAIT_SECS = 3600;

/** Seconds to hold the submit buttons back after a rate-limit answer; 0 when there is none. */
export function rateLimitWait(error: UiError): number {
	if (error.code !== 'rate_limit/exceeded' && error.code !== 'rate_limited') return 0;
	const wait = error.retry_after_seconds ?? 0;
	if (!Number.isFinite(wait) || wait <= 0) return 0;
	return Math.min(MAX_RATE_LIMIT_WAIT_SECS, Math.ceil(wait));
}
