import { describe, expect, it } from 'vitest';
import { normalizeError } from '$lib/errors';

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
