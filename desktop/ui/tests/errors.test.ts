import { afterEach, describe, expect, it } from 'vitest';
import { errorDetail, failureText, normalizeError } from '$lib/errors';
import { locale } from '$lib/i18n';

describe('normalizeError', () => {
	const cases: [string, unknown, ReturnType<typeof normalizeError>][] = [
		['AppError kept', { code: 'wrong_password', message: 'Wrong password' }, { code: 'wrong_password', message: 'Wrong password' }],
		[
			'auth request unwrapped',
			{ code: 'auth_request', message: { code: 'auth/two_factor_invalid', retry_after_seconds: 30 } },
			{ code: 'auth/two_factor_invalid', message: '', retry_after_seconds: 30 }
		],
		[
			'auth request without a wait',
			{ code: 'auth_request', message: { code: 'rate_limit/exceeded' } },
			{ code: 'rate_limit/exceeded', message: '', retry_after_seconds: 0 }
		],
		['auth_request with a text message stays as it is', { code: 'auth_request', message: 'x' }, { code: 'auth_request', message: 'x' }],
		['message only', new Error('boom'), { code: 'internal', message: 'boom' }],
		['plain object with message', { message: 'disk full' }, { code: 'internal', message: 'disk full' }],
		[
			'framework string',
			'invalid args `id` for command `get_item`: command get_item missing required key id',
			{ code: 'internal', message: 'invalid args `id` for command `get_item`: command get_item missing required key id' }
		],
		['number', 42, { code: 'internal', message: '42' }],
		['null', null, { code: 'internal', message: 'null' }],
		['undefined', undefined, { code: 'internal', message: '' }],
		['object without message', { code: 'x' }, { code: 'internal', message: '{"code":"x"}' }]
	];
	it.each(cases)('%s', (_name, input, expected) => {
		expect(normalizeError(input)).toEqual(expected);
	});
});

describe('what a screen shows for a failure', () => {
	afterEach(() => locale.set('en'));
	// failure, English text, Chinese text: never the error's own words
	const cases: [unknown, string, string][] = [
		[
			// The screen's sentence already asks for the code to be checked: said once.
			{ code: 'invalid_input', message: 'verify-email HTTP 400 Bad Request: Invalid verification code' },
			'Verification failed. Check the code and try again.',
			'验证失败，请检查验证码后重试。'
		],
		[{ code: 'internal', message: 'Command verify_email not found' }, 'Verification failed. Check the code and try again.', '验证失败，请检查验证码后重试。'],
		['Keychain store failed: The name org.freedesktop.secrets was not provided', 'Verification failed. Check the code and try again.', '验证失败，请检查验证码后重试。'],
		[
			{ code: 'network_error', message: 'Network error: timed out' },
			'Verification failed. Check the code and try again. Corvane could not reach the server. Check your connection and try again.',
			'验证失败，请检查验证码后重试。Corvane 无法连接服务器，请检查网络连接后重试。'
		]
	];
	it.each(cases)('%j', (failure, english, chinese) => {
		locale.set('en');
		expect(failureText(failure, 'verify.failed')).toBe(english);
		locale.set('zh');
		expect(failureText(failure, 'verify.failed')).toBe(chinese);
	});

	it('names the failure in a text that holds it', () => {
		locale.set('en');
		expect(errorDetail({ code: 'database_error', message: 'file is not a database' })).toBe("The vault's database could not be read or written.");
		expect(errorDetail({ code: 'internal', message: 'boom' })).toBe('Something went wrong.');
	});
});
