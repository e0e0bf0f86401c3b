import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrontendEvent } from '$lib/reporting';
import * as ipc from './mock_ipc';

const unsaved = await import('$lib/unsaved');
const reporting = await import('$lib/reporting');

beforeEach(() => ipc.reset({ set_unsaved_editor: () => null, record_frontend_event: () => null }));
afterEach(() => vi.useRealTimers());

describe('unsaved-changes guard', () => {
	it('tells the backend and answers at once when clean', async () => {
		unsaved.setDirty(false);
		await expect(unsaved.confirmLeave('quit')).resolves.toBe(true);
		expect(ipc.callsOf('set_unsaved_editor')).toEqual([{ dirty: false }]);
	});

	it('asks once and refuses a second question while the first is open', async () => {
		unsaved.setDirty(true);
		const first = unsaved.confirmLeave('quit');
		await expect(unsaved.confirmLeave('restart')).resolves.toBe(false);
		expect(get(unsaved.pendingConfirmation)?.kind).toBe('quit');
		get(unsaved.pendingConfirmation)?.answer(true);
		await expect(first).resolves.toBe(true);
		expect(get(unsaved.pendingConfirmation)).toBeNull();
		unsaved.setDirty(false);
	});

	it('ignores a failing backend', () => {
		ipc.handle('set_unsaved_editor', () => Promise.reject('gone'));
		expect(() => unsaved.setDirty(true)).not.toThrow();
		unsaved.setDirty(false);
	});
});

describe('error reports', () => {
	it('sends kind, surface and at most eight frames, never the message', () => {
		const err = new TypeError('secret item name');
		err.stack = ['TypeError: secret item name', ...Array.from({ length: 10 }, (_, i) => `    at f (app.js:${i + 1}:${i + 10})`)].join('\n');
		const id = reporting.reportError(err, 'handled');
		const [{ event }] = ipc.callsOf('record_frontend_event') as { event: FrontendEvent }[];
		expect(event).toMatchObject({ id, category: 'handled', kind: 'TypeError', surface: 'vault' });
		expect(event.frames).toHaveLength(8);
		expect(event.frames[0]).toEqual({ line: 1, column: 10 });
		expect(JSON.stringify(event)).not.toContain('secret');
	});

	const kinds: [unknown, string][] = [
		[new RangeError('x'), 'RangeError'],
		[new DOMException('x', 'AbortError'), 'DOMException'],
		[Object.assign(new Error('x'), { name: 'CustomError' }), 'Error'],
		['a string', 'Error']
	];
	it.each(kinds)('kind of %s is %s', (error, kind) => {
		expect(reporting.errorKind(error)).toBe(kind);
	});

	it('sends at most 20 reports in a 60 s window that starts with its first report', () => {
		// Well past any window opened by the tests before.
		vi.useFakeTimers({ now: Date.now() + 3_600_000 });
		for (let i = 0; i < 25; i++) reporting.reportError(new Error('x'), 'uncaught');
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(20);
		vi.advanceTimersByTime(59_999);
		reporting.reportError(new Error('x'), 'uncaught');
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(20);
		vi.advanceTimersByTime(1);
		reporting.reportError(new Error('x'), 'uncaught');
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(21);
	});

	it('the logger reports errors only', () => {
		vi.useFakeTimers({ now: Date.now() + 7_200_000 });
		reporting.logger.warn();
		reporting.logger.info();
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(0);
		reporting.logger.error(new Error('x'));
		expect(ipc.callsOf('record_frontend_event')).toHaveLength(1);
	});
});
