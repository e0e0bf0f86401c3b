import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import { DeepLinkHandler, parseDeepLink } from '$lib/deep_link';
import { AppStore } from '$lib/stores/app';
import { firstRunStep, signInPrefill } from '$lib/stores/entry';
import { notices } from '$lib/notices';

beforeEach(() => {
	ipc.reset({ 'shell:deep_link_current': () => null });
	signInPrefill.set(null);
	firstRunStep.set('welcome');
	notices.set([]);
});

describe('parseDeepLink', () => {
	const cases: [string, ReturnType<typeof parseDeepLink>][] = [
		['corvane://restore?email=Ann@Example.COM&sk=A3-ABC', { kind: 'restore', email: 'ann@example.com', secretKey: 'A3-ABC' }],
		['corvane://restore/?email=%20ann@example.com%20&sk=A3', { kind: 'restore', email: 'ann@example.com', secretKey: 'A3' }],
		['corvane://reset-password?token=t0k&email=ann@example.com', { kind: 'reset', email: 'ann@example.com', token: 't0k' }],
		['corvane://restore:8080?email=ann@example.com&sk=A3', null],
		['corvane://restore/extra?email=ann@example.com&sk=A3', null],
		['corvane://user:pw@restore?email=ann@example.com&sk=A3', null],
		['corvane://restore?email=ann@example&sk=A3', null],
		['corvane://restore?email=ann@@example.com&sk=A3', null],
		['corvane://restore?email=ann@.com&sk=A3', null],
		['corvane://restore?email=ann@example.com', null],
		['corvane://restore?email=ann@example.com&sk=', null],
		['corvane://reset-password?email=ann@example.com', null],
		['corvane://unlock?email=ann@example.com&sk=A3', null],
		['https://restore?email=ann@example.com&sk=A3', null],
		['not a url', null]
	];
	it.each(cases)('%s', (text, expected) => {
		expect(parseDeepLink(text)).toEqual(expected);
	});
});

describe('DeepLinkHandler', () => {
	const restore = 'corvane://restore?email=ann@example.com&sk=A3-XYZ';
	const reset = 'corvane://reset-password?token=t0k&email=ann@example.com';

	it('prefills the sign-in form in first run', () => {
		const store = new AppStore();
		store.setView('first_run');
		new DeepLinkHandler(store).receive(restore);
		expect(get(signInPrefill)).toEqual({ email: 'ann@example.com', secretKey: 'A3-XYZ' });
		expect(get(firstRunStep)).toBe('signin');
	});

	it('only tells an existing device that a restore link does not apply', () => {
		const store = new AppStore();
		store.setView('locked');
		new DeepLinkHandler(store).receive(restore);
		expect(get(signInPrefill)).toBeNull();
		expect(store.value.appView).toBe('locked');
		expect(get(notices)).toHaveLength(1);
	});

	it('opens the password reset with token and e-mail', () => {
		const store = new AppStore();
		store.setView('locked');
		new DeepLinkHandler(store).receive(reset);
		expect(store.value).toMatchObject({ appView: 'reset_password', resetToken: 't0k', resetEmail: 'ann@example.com' });
	});

	it('holds a link back while the window starts', async () => {
		const store = new AppStore();
		const handler = new DeepLinkHandler(store);
		await handler.start();
		ipc.fire('deep-link', { url: reset });
		expect(store.value.appView).toBe('loading');
		store.setView('startup_error');
		expect(store.value.appView).toBe('startup_error');
		store.setView('locked');
		expect(store.value.appView).toBe('reset_password');
	});

	it('takes the start-up links unless an event came first', async () => {
		const store = new AppStore();
		store.setView('first_run');
		ipc.handle('shell:deep_link_current', () => [restore]);
		await new DeepLinkHandler(store).start();
		expect(get(firstRunStep)).toBe('signin');

		firstRunStep.set('welcome');
		const late = ipc.deferred();
		ipc.handle('shell:deep_link_current', () => late.promise);
		const second = new DeepLinkHandler(store);
		const started = second.start();
		// It listens before it asks for the start-up links.
		await vi.waitFor(() => expect(ipc.callsOf('shell:deep_link_current')).toHaveLength(2));
		ipc.fire('deep-link', { url: 'corvane://nothing' });
		late.resolve([restore]);
		await started;
		expect(get(firstRunStep)).toBe('welcome');
	});

	it('turns page parameters into a reset link and removes them from the address', async () => {
		history.replaceState(null, '', '/?token=abc&email=Ann%40example.com&x=1');
		const store = new AppStore();
		store.setView('locked');
		await new DeepLinkHandler(store).start();
		expect(store.value).toMatchObject({ appView: 'reset_password', resetToken: 'abc', resetEmail: 'ann@example.com' });
		expect(location.search).toBe('?x=1');
		history.replaceState(null, '', '/');
	});
});
