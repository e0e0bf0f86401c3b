import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { authErrorMessage, isTwoFactorRequired, rateLimitWait } from '$lib/entry/auth_errors';
import { Countdown } from '$lib/entry/countdown';
import {
	isValidRecoveryCode,
	isValidSecretKey,
	normalizeRecoveryCode,
	parseKitLink,
	parseResetInput,
	secretKeyDisplay,
	secretKeyHint
} from '$lib/entry/formats';
import { backoffSeconds } from '$lib/entry/lock_screen';
import { newPasswordProblem, StrengthCheck, strengthLabelKey } from '$lib/entry/strength';
import type { UiError } from '$lib/errors';
import * as ipc from './mock_ipc';

afterEach(() => vi.useRealTimers());

const KEY = 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23';

describe('Secret Key as typed', () => {
	const cases: [string, string | null][] = [
		[KEY, KEY],
		['a3-abcdef-ghjklm-npqrst-uvwxyz-23', KEY],
		['A3 ABCDEF GHJKLM NPQRST UVWXYZ 23', KEY],
		['  A3ABCDEFGHJKLMNPQRSTUVWXYZ23 ', KEY],
		['A3–ABCDEF·GHJKLM/NPQRST UVWXYZ_23', KEY],
		['A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-2', null],
		['A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-234', null],
		['A4-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23', null],
		['A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-18', null],
		['', null]
	];
	it.each(cases)('%s', (typed, display) => {
		expect(secretKeyDisplay(typed)).toBe(display);
		expect(isValidSecretKey(typed)).toBe(display !== null);
	});
});

describe('a character no Secret Key holds', () => {
	// Typed as seen, hint, and whether the key still reads (the reading itself is unchanged).
	const cases: [string, string, { char: string; likely: string | null } | null, boolean][] = [
		['as written', KEY, null, true],
		['lower case is read as upper case', 'a3-abcdef-ghjklm-npqrst-uvwxyz-23', null, true],
		['spaces and other separators', 'A3 ABCDEF·GHJKLM/NPQRST UVWXYZ_23', null, true],
		['the digit zero for the letter O', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23'.replace('P', '0'), { char: '0', likely: 'O' }, false],
		['the digit one for the letter I', 'A3-ABCDEF-GH1KLM-NPQRST-UVWXYZ-23', { char: '1', likely: 'I' }, false],
		['the digit eight for the letter B', 'A3-A8CDEF-GHJKLM-NPQRST-UVWXYZ-23', { char: '8', likely: 'B' }, false],
		['a nine, which looks like no letter', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-29', { char: '9', likely: null }, false],
		['the first of several is named', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-81', { char: '8', likely: 'B' }, false],
		['a Cyrillic letter drawn like O', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-2О', { char: 'О', likely: null }, false],
		['the prefix in lower case, without hyphen', 'a3abcdef0', { char: '0', likely: 'O' }, false],
		['nothing typed yet', '', null, false]
	];
	it.each(cases)('%s', (_, typed, hint, valid) => {
		expect(secretKeyHint(typed)).toEqual(hint);
		expect(isValidSecretKey(typed)).toBe(valid);
	});
});

describe('Recovery Code as typed', () => {
	const grouped = 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ';
	const cases: [string, string, boolean][] = [
		['ABCDEFGHIJKLMNOPQRSTUVWXYZ', grouped, true],
		[' abcd-efgh-ijkl-mnop-qrst-uvwx-yz ', grouped, true],
		['AB-CDEFGHIJKLMNOPQRSTUVWX-YZ', grouped, true],
		['ABCD EFGH IJKL MNOP QRST UVWX YZ', 'ABCD EFGH IJKL MNOP QRST UVWX YZ', false],
		['ABCDEFGHIJKLMNOPQRSTUVWXY', 'ABCDEFGHIJKLMNOPQRSTUVWXY', false],
		['ABCDEFGHIJKLMNOPQRSTUVWXY1', 'ABCDEFGHIJKLMNOPQRSTUVWXY1', false]
	];
	it.each(cases)('%s', (typed, normalized, valid) => {
		expect(normalizeRecoveryCode(typed)).toBe(normalized);
		expect(isValidRecoveryCode(normalizeRecoveryCode(typed))).toBe(valid);
	});
});

describe('Emergency Kit link', () => {
	const sk = encodeURIComponent(KEY);
	const cases: [string, string, { email: string; secretKey: string } | null][] = [
		['valid', `corvane://restore?email=Ann@Example.com&sk=${sk}`, { email: 'ann@example.com', secretKey: KEY }],
		['valid, key without dashes and a root path', `corvane://restore/?email=ann@example.com&sk=a3abcdefghjklmnpqrstuvwxyz23`, { email: 'ann@example.com', secretKey: KEY }],
		['surrounded by white space', `  corvane://restore?email=ann@example.com&sk=${sk}\n`, { email: 'ann@example.com', secretKey: KEY }],
		['wrong scheme', `https://restore?email=ann@example.com&sk=${sk}`, null],
		['wrong host', `corvane://reset-password?email=ann@example.com&sk=${sk}`, null],
		['a path', `corvane://restore/kit?email=ann@example.com&sk=${sk}`, null],
		['missing e-mail', `corvane://restore?sk=${sk}`, null],
		['invalid e-mail', `corvane://restore?email=ann.example.com&sk=${sk}`, null],
		['missing key', 'corvane://restore?email=ann@example.com', null],
		['incomplete key', 'corvane://restore?email=ann@example.com&sk=A3-ABCDEF', null],
		['not a link', 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23', null]
	];
	it.each(cases)('%s', (_name, text, expected) => {
		expect(parseKitLink(text)).toEqual(expected);
	});
});

describe('pasted reset link', () => {
	const cases: [string, string, string | null, ReturnType<typeof parseResetInput>][] = [
		['the e-mail link', 'https://corvane.example/reset?token=t0k&email=Ann%40example.com', null, { token: 't0k', email: 'ann@example.com' }],
		['the deep link', 'corvane://reset-password?token=t0k&email=ann@example.com', 'bob@example.com', { token: 't0k', email: 'ann@example.com' }],
		['a deep link of another kind', 'corvane://restore?token=t0k&email=ann@example.com', null, { error: 'paste_email_required' }],
		['another deep link with a known e-mail', 'corvane://restore?token=t0k', 'ann@example.com', { error: 'paste_invalid' }],
		['a bare query', 'token=t0k&email=ann@example.com', null, { token: 't0k', email: 'ann@example.com' }],
		['a bare query with its question mark', '?email=ann@example.com&token=t0k', null, { token: 't0k', email: 'ann@example.com' }],
		['a link without an e-mail takes the known one', 'https://corvane.example/reset?token=t0k', 'ann@example.com', { token: 't0k', email: 'ann@example.com' }],
		['a bare token with the known e-mail', '  Zx9-_.~t0k  ', 'Ann@Example.com', { token: 'Zx9-_.~t0k', email: 'ann@example.com' }],
		['a bare token without one', 'Zx9t0k', null, { error: 'paste_email_required' }],
		['a link without a token', 'https://corvane.example/reset?email=ann@example.com', null, { error: 'paste_invalid' }],
		['plain text', 'my reset link', 'ann@example.com', { error: 'paste_invalid' }],
		['plain text without an e-mail', 'my reset link', null, { error: 'paste_email_required' }],
		['an http link', 'http://corvane.example/reset?token=t0k&email=ann@example.com', 'ann@example.com', { error: 'paste_invalid' }]
	];
	it.each(cases)('%s', (_name, text, known, expected) => {
		expect(parseResetInput(text, known)).toEqual(expected);
	});
});

describe("the lock screen's own back-off", () => {
	const cases: [number, number][] = [
		[1, 0],
		[4, 0],
		[5, 5],
		[6, 10],
		[7, 20],
		[9, 80],
		[10, 160],
		[11, 300],
		[12, 300],
		[40, 300]
	];
	it.each(cases)('%i failures wait %i s', (failures, secs) => {
		expect(backoffSeconds(failures)).toBe(secs);
	});
});

describe('cloud error table', () => {
	const cases: [string, UiError, unknown][] = [
		['key material', { code: 'key_material_invalid', message: 'missing v1 key material' }, { key: 'recover.key_material_invalid' }],
		['passkey cancelled', { code: 'auth/passkey_canceled', message: '', retry_after_seconds: 0 }, { key: 'passkeys.canceled' }],
		['passkey busy', { code: 'auth/passkey_busy', message: '' }, { key: 'passkeys.busy' }],
		['passkey invalid', { code: 'auth/passkey_invalid', message: '' }, { key: 'passkeys.invalid' }],
		['passkey expired', { code: 'auth/passkey_expired', message: '' }, { key: 'passkeys.expired' }],
		['passkey unavailable', { code: 'auth/passkey_unavailable', message: '' }, { key: 'passkeys.unavailable' }],
		['passkey conflict', { code: 'auth/passkey_conflict', message: '' }, { key: 'passkeys.conflict' }],
		['code invalid', { code: 'auth/two_factor_invalid', message: '' }, { key: 'two_factor.code_invalid' }],
		['code reused', { code: 'auth/two_factor_reused', message: '' }, { key: 'two_factor.code_reused' }],
		['setup expired', { code: 'auth/two_factor_setup_expired', message: '' }, { key: 'two_factor.setup_expired' }],
		['credentials', { code: 'auth/invalid_credentials', message: '' }, { key: 'two_factor.password_invalid' }],
		['wrong password', { code: 'wrong_password', message: '邮箱、主密码或 Secret Key 有误' }, { key: 'two_factor.password_invalid' }],
		['invalid token', { code: 'auth/invalid_token', message: '' }, { key: 'two_factor.login_expired' }],
		['expired session', { code: 'auth_expired', message: 'Auth expired' }, { key: 'two_factor.login_expired' }],
		['service down', { code: 'auth/unavailable', message: '' }, { key: 'two_factor.service_unavailable' }],
		['cloud rate limit', { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 30 }, { key: 'two_factor.rate_limited' }],
		['local rate limit', { code: 'rate_limited', message: 'reset failed' }, { key: 'two_factor.rate_limited' }],
		['no connection: its sentence, never the message', { code: 'network_error', message: 'Network error: timed out' }, { key: 'errors.network_error' }],
		['a refused input', { code: 'invalid_input', message: 'verify-email HTTP 400 Bad Request: Invalid verification code' }, { key: 'errors.invalid_input' }],
		['an address already taken', { code: 'invalid_input', message: 'Email already registered: Email already exists' }, { key: 'register.email_taken' }],
		['another account on the device', { code: 'invalid_input', message: 'Remove the current device account before resetting another account' }, { key: 'reset_password.other_account' }],
		['an internal failure with its own text', { code: 'internal', message: 'Command reset_password not found' }, { key: 'two_factor.request_failed' }],
		['an unknown cloud code without a message', { code: 'auth/strange', message: '' }, { key: 'two_factor.request_failed' }]
	];
	it.each(cases)('%s', (_name, error, message) => {
		expect(authErrorMessage(error)).toEqual(message);
	});

	it('recognises the second-factor demand by code or by message', () => {
		expect(isTwoFactorRequired({ code: 'two_factor_required', message: 'Two-factor verification required' })).toBe(true);
		expect(isTwoFactorRequired({ code: 'internal', message: '2FA_REQUIRED' })).toBe(true);
		expect(isTwoFactorRequired({ code: 'wrong_password', message: 'Invalid two-factor code' })).toBe(false);
	});

	const waits: [string, UiError, number][] = [
		['whole seconds', { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 30 }, 30],
		['rounded up', { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 2.2 }, 3],
		['capped at an hour', { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 7200 }, 3600],
		['the local code too', { code: 'rate_limited', message: '', retry_after_seconds: 12 }, 12],
		['no wait given', { code: 'rate_limited', message: 'reset failed' }, 0],
		['zero', { code: 'rate_limit/exceeded', message: '', retry_after_seconds: 0 }, 0],
		['another code', { code: 'auth/two_factor_invalid', message: '', retry_after_seconds: 30 }, 0]
	];
	it.each(waits)('rate-limit wait: %s', (_name, error, secs) => {
		expect(rateLimitWait(error)).toBe(secs);
	});
});

describe('countdown', () => {
	it('counts against the clock, so a late tick still shows the right time', () => {
		vi.useFakeTimers();
		const countdown = new Countdown(250);
		countdown.start(3600);
		expect(get(countdown.remaining)).toBe(3600);
		vi.advanceTimersByTime(1000);
		expect(get(countdown.remaining)).toBe(3599);
		// The page was suspended for ten minutes: no tick ran meanwhile.
		vi.setSystemTime(Date.now() + 600_000);
		vi.advanceTimersByTime(250);
		expect(get(countdown.remaining)).toBe(2999);
		vi.setSystemTime(Date.now() + 3_000_000);
		vi.advanceTimersByTime(250);
		expect(get(countdown.remaining)).toBe(0);
		expect(countdown.active).toBe(false);
		expect(vi.getTimerCount()).toBe(0);
	});
});

describe('new master password', () => {
	async function strengthOf(password: string, answer: () => unknown) {
		ipc.reset({ evaluate_password_strength: answer });
		const check = new StrengthCheck();
		check.update(password);
		await vi.advanceTimersByTimeAsync(300);
		return check;
	}

	it('is asked 300 ms after the last keystroke, for exactly that text', async () => {
		vi.useFakeTimers();
		ipc.reset({ evaluate_password_strength: (args: { pw: string }) => ({ password: args.pw, score: args.pw.length > 12 ? 4 : 1 }) });
		const check = new StrengthCheck();
		check.update('correct');
		await vi.advanceTimersByTimeAsync(299);
		check.update('correct horse battery');
		await vi.advanceTimersByTimeAsync(299);
		expect(ipc.callsOf('evaluate_password_strength')).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(ipc.callsOf('evaluate_password_strength')).toEqual([{ pw: 'correct horse battery' }]);
		expect(get(check.state)).toEqual({ status: 'scored', password: 'correct horse battery', score: 4 });
		expect(check.verdictFor('correct horse battery x')).toMatchObject({ status: 'checking' });
	});

	it('keeps an answer that arrives after the text changed from counting', async () => {
		vi.useFakeTimers();
		const slow = ipc.deferred();
		const check = await strengthOf('correct horse battery', () => slow.promise);
		check.update('correct horse battery staple');
		slow.resolve({ score: 4 });
		await vi.advanceTimersByTimeAsync(0);
		expect(get(check.state)).toMatchObject({ status: 'checking', password: 'correct horse battery staple' });
	});

	// password, confirmation, strength answer, the problem reported first
	const cases: [string, string, string, () => unknown, string | null][] = [
		['nine chars', 'abcdefghi', 'abcdefghi', () => ({ score: 4 }), 'too_short'],
		['nine code points, more code units', '😀😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀😀', () => ({ score: 4 }), 'too_short'],
		['not confirmed', 'abcdefghij', 'abcdefghik', () => ({ score: 4 }), 'mismatch'],
		['score 2', 'abcdefghij', 'abcdefghij', () => ({ score: 2 }), 'too_weak'],
		['score 3', 'abcdefghij', 'abcdefghij', () => ({ score: 3 }), null],
		['no estimator in the backend', 'abcdefghij', 'abcdefghij', () => Promise.reject('Command evaluate_password_strength not found'), 'strength_failed'],
		['a malformed answer', 'abcdefghij', 'abcdefghij', () => ({ score: 'strong' }), 'strength_failed']
	];
	it.each(cases)('%s', async (_name, password, confirm, answer, problem) => {
		vi.useFakeTimers();
		const check = await strengthOf(password, answer);
		expect(newPasswordProblem(password, confirm, check)).toBe(problem);
	});

	it('is refused while the strength answer is pending', () => {
		const check = new StrengthCheck();
		check.update('abcdefghij');
		expect(newPasswordProblem('abcdefghij', 'abcdefghij', check)).toBe('strength_checking');
		check.dispose();
	});

	it('labels the five scores', () => {
		expect([0, 1, 2, 3, 4].map(strengthLabelKey)).toEqual([
			'register.strength_1',
			'register.strength_2',
			'register.strength_3',
			'register.strength_4',
			'register.strength_5'
		]);
	});
});
