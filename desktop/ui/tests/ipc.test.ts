import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, invokeRaw, listen } from '$lib/ipc';
import { normalizeError } from '$lib/errors';

type Answer = { status: number; body: string } | Error;

function answerWith(answer: Answer) {
	const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => {
		if (answer instanceof Error) throw answer;
		return new Response(answer.body, { status: answer.status });
	});
	vi.stubGlobal('fetch', fetchMock);
	return fetchMock;
}

afterEach(() => vi.unstubAllGlobals());

describe('commands over the ipc channel', () => {
	it('posts the camelCase argument object as JSON to the command name', async () => {
		const fetchMock = answerWith({ status: 200, body: '{"item_count":3}' });
		await expect(invoke('export_encrypted_file', { path: '/tmp/x.enc', exportPassword: 'pw' })).resolves.toEqual({ item_count: 3 });
		const [url, init] = fetchMock.mock.calls[0];
		expect(url).toBe('ipc://localhost/export_encrypted_file');
		expect(init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
		expect(JSON.parse(init.body as string)).toEqual({ path: '/tmp/x.enc', exportPassword: 'pw' });
	});

	it('sends raw bodies as bytes', async () => {
		const fetchMock = answerWith({ status: 200, body: 'null' });
		const bytes = new Uint8Array([1, 2, 3]);
		await invokeRaw('preview_onepassword_pux', bytes);
		expect(fetchMock.mock.calls[0][1]).toMatchObject({ body: bytes, headers: { 'Content-Type': 'application/octet-stream' } });
	});

	// What a screen finally sees, after the error normalisation, for each kind of answer.
	const cases: [string, Answer, { ok: unknown } | { error: { code: string; message: string } }][] = [
		['an empty success body reads as null', { status: 200, body: '' }, { ok: null }],
		['a JSON string result', { status: 200, body: '"locked"' }, { ok: 'locked' }],
		['an application error object', { status: 400, body: '{"code":"wrong_password","message":"Wrong password"}' }, { error: { code: 'wrong_password', message: 'Wrong password' } }],
		['a plain-text error of the framework', { status: 400, body: '"invalid args `id` for command `get_item`"' }, { error: { code: 'internal', message: 'invalid args `id` for command `get_item`' } }],
		['an error body that is not JSON', { status: 500, body: 'boom' }, { error: { code: 'internal', message: 'boom' } }],
		['an unreachable channel', new TypeError('Load failed'), { error: { code: 'internal', message: 'Load failed' } }]
	];
	it.each(cases)('%s', async (_name, answer, expected) => {
		answerWith(answer);
		const outcome = await invoke('get_app_status').then(
			(ok) => ({ ok }),
			(err) => ({ error: normalizeError(err) })
		);
		expect(outcome).toEqual(expected);
	});
});

describe('events from the shell', () => {
	const deliver = (name: string, payload: unknown) =>
		(window as unknown as { __corvaneEvent: (n: string, p: unknown) => void }).__corvaneEvent(name, payload);

	it('reaches every listener even when one throws, and stops after unlisten', async () => {
		const seen: unknown[] = [];
		// The faulty listener's error is rethrown later, where the page's error reporting sees it.
		const thrown: unknown[] = [];
		vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((task) => {
			try {
				task();
			} catch (err) {
				thrown.push(err);
			}
		});
		const offFaulty = await listen('deep-link', () => {
			throw new Error('faulty');
		});
		const off = await listen('deep-link', (payload) => seen.push(payload));
		deliver('deep-link', { url: 'corvane://restore' });
		expect(seen).toEqual([{ url: 'corvane://restore' }]);
		expect(thrown).toHaveLength(1);
		off();
		offFaulty();
		deliver('deep-link', { url: 'again' });
		expect(seen).toHaveLength(1);
	});

	it('emits through the shell to every window', async () => {
		const fetchMock = answerWith({ status: 200, body: 'null' });
		await emit('corvane-window-sync', { source: 'a', message: { kind: 'reload' } });
		expect(fetchMock.mock.calls[0][0]).toBe('ipc://localhost/shell%3Aemit');
		expect(JSON.parse(fetchMock.mock.calls[0][1].body as string)).toEqual({
			event: 'corvane-window-sync',
			payload: { source: 'a', message: { kind: 'reload' } }
		});
	});
});
