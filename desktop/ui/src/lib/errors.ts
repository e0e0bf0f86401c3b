// Every failed command is reduced to this one shape before a screen looks at it, so screens
// branch on `code` alone whatever the backend or the framework answered.

import type { CommandName, ErrorOf, RawCommandName } from '$lib/commands';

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
