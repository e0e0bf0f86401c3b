import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { sentences } from '$lib/vault/texts';

import { Updater } from '$lib/updater';
const unsaved = await import('$lib/unsaved');
const notices = await import('$lib/notices');
import { translate } from '$lib/i18n';

const update = (manifest: Record<string, unknown>, version = '2.0.0') => ({
	version,
	currentVersion: '1.0.0',
	date: null,
	body: 'Fixes',
	rawJson: manifest
});

beforeEach(() => {
	localStorage.clear();
	notices.notices.set([]);
	ipc.reset({
		block_for_critical_update: () => null,
		release_critical_update_gate: () => false,
		enable_update_emergency_access: () => null,
		approve_app_restart: () => null,
		set_unsaved_editor: () => null,
		'shell:update_install': () => null
	});
});
afterEach(() => vi.useRealTimers());

describe('update checks', () => {
	it('blocks the vault for a critical update and offers read-only access only after a failed install', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'critical', critical_reason: 'CVE', critical_local_access: 'read_only' }));
		const up = new Updater();
		await up.check(true);
		expect(up.value).toMatchObject({ status: 'available', priority: 'critical', criticalReason: 'CVE', dialogOpen: true, emergencyPermitted: true });
		expect(ipc.callsOf('block_for_critical_update')).toHaveLength(1);
		expect(ipc.callsOf('shell:update_install')).toHaveLength(0);
		expect(get(up.shouldBlockVault)).toBe(true);
		up.closeDialog();
		expect(up.value.dialogOpen).toBe(true);

		await up.enableEmergencyAccess();
		expect(ipc.callsOf('enable_update_emergency_access')).toHaveLength(0);

		ipc.handle('shell:update_install', () => Promise.reject('signature mismatch'));
		await up.download();
		expect(up.value.status).toBe('error');
		await up.enableEmergencyAccess();
		expect(ipc.callsOf('enable_update_emergency_access')).toHaveLength(1);
		expect(get(up.shouldBlockVault)).toBe(false);
	});

	it('never offers read-only access when the manifest does not allow it', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'critical' }));
		ipc.handle('shell:update_install', () => Promise.reject('no disk'));
		const up = new Updater();
		await up.check(false);
		await up.download();
		await up.enableEmergencyAccess();
		expect(ipc.callsOf('enable_update_emergency_access')).toHaveLength(0);
		expect(get(up.shouldBlockVault)).toBe(true);
	});

	it('downloads a non-critical update at once, tracking progress', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'recommended' }));
		const seen: number[] = [];
		ipc.handle('shell:update_install', () => {
			ipc.fire('shell:update-progress', { event: 'Started', data: { contentLength: 1000 } });
			ipc.fire('shell:update-progress', { event: 'Progress', data: { chunkLength: 333 } });
			seen.push(up.value.progress);
			ipc.fire('shell:update-progress', { event: 'Progress', data: { chunkLength: 2000 } });
			seen.push(up.value.progress);
			ipc.fire('shell:update-progress', { event: 'Finished' });
			return null;
		});
		const up = new Updater();
		await up.check(true);
		expect(seen).toEqual([33, 100]);
		expect(up.value).toMatchObject({ status: 'ready', priority: 'recommended', progress: 100 });
		expect(get(up.shouldBlockVault)).toBe(false);
	});

	it('releases the gate when the critical update is gone', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'critical' }));
		const up = new Updater();
		await up.check(true);
		ipc.handle('shell:update_check', () => null);
		ipc.handle('release_critical_update_gate', () => true);
		await up.check(true);
		expect(up.value).toMatchObject({ status: 'up-to-date', priority: 'optional', emergencyReadOnly: true });
		expect(get(up.shouldBlockVault)).toBe(false);
	});

	it('skips an optional version on silent checks only', async () => {
		ipc.handle('shell:update_check', () => update({}, '1.5.0'));
		ipc.handle('shell:update_install', () => new Promise(() => {}));
		const up = new Updater();
		up.state.update((s) => ({ ...s, status: 'available', latestVersion: '1.5.0' }));
		up.skip();
		expect(localStorage.getItem('corvane:updater:skipped')).toBe('1.5.0');
		up.state.update((s) => ({ ...s, status: 'idle' }));
		await up.check(true);
		expect(up.value.status).toBe('idle');
		void up.check(false);
		await vi.waitFor(() => expect(up.value.status).toBe('downloading'));
	});

	it('a failed silent check returns to idle, an interactive one shows the error', async () => {
		ipc.handle('shell:update_check', () => Promise.reject('offline'));
		const up = new Updater();
		await up.check(true);
		expect(up.value.status).toBe('idle');
		await up.check(false);
		// The interface's sentence; the rejection's own text is not for the screen.
		expect(up.value).toMatchObject({ status: 'error', error: translate('updater.error_title') });
	});

	const silentCases: [string, () => unknown, number][] = [
		['no value', () => null, 1],
		['"true"', () => 'true', 1],
		['"false"', () => 'false', 0],
		['unreadable', () => Promise.reject('locked'), 1]
	];
	it.each(silentCases)('silent check with auto_check_updates %s', async (_name, setting, checks) => {
		vi.useFakeTimers();
		ipc.handle('get_setting', setting);
		ipc.handle('shell:update_check', () => null);
		const up = new Updater();
		up.scheduleSilentCheck();
		await vi.advanceTimersByTimeAsync(29_999);
		expect(ipc.callsOf('get_setting')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		expect(ipc.callsOf('shell:update_check')).toHaveLength(checks);
	});
});

describe('interactive check', () => {
	const texts = () => get(notices.notices).map((n) => n.text);

	it('says "checking" only until the check answers, then the outcome', async () => {
		ipc.handle('shell:update_check', () => null);
		const up = new Updater();
		await up.interactiveCheck();
		expect(texts()).toEqual([translate('updater.up_to_date')]);

		notices.notices.set([]);
		ipc.handle('shell:update_check', () => Promise.reject({ code: 'network_error', message: 'offline' }));
		await up.interactiveCheck();
		expect(texts()).toEqual([sentences(translate('updater.error_title'), translate('errors.network_error'))]);
	});

	it('drops the "checking" notice while the found update downloads', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'recommended' }));
		const install = ipc.deferred();
		ipc.handle('shell:update_install', () => install.promise);
		const up = new Updater();
		const checking = up.interactiveCheck();
		await vi.waitFor(() => expect(up.value.status).toBe('downloading'));
		expect(texts()).toEqual([]);
		install.resolve(null);
		await checking;
		expect(up.value.status).toBe('ready');
	});

	it('restarts instead when an update is ready', async () => {
		ipc.handle('shell:relaunch', () => null);
		const up = new Updater();
		up.state.update((s) => ({ ...s, status: 'ready' }));
		await up.interactiveCheck();
		expect(ipc.callsOf('shell:update_check')).toHaveLength(0);
		expect(ipc.callsOf('shell:relaunch')).toHaveLength(1);
	});
});

describe('restart', () => {
	it('asks the unsaved-changes guard, approves and relaunches', async () => {
		ipc.handle('shell:relaunch', () => null);
		const up = new Updater();
		unsaved.setDirty(true);
		const restarting = up.restart();
		expect(get(unsaved.pendingConfirmation)?.kind).toBe('restart');
		get(unsaved.pendingConfirmation)?.answer(true);
		await restarting;
		expect(ipc.callsOf('approve_app_restart')).toEqual([{ approved: true }]);
		expect(ipc.callsOf('shell:relaunch')).toHaveLength(1);
		unsaved.setDirty(false);
	});

	it('withdraws the approval when the relaunch fails', async () => {
		ipc.handle('shell:relaunch', () => Promise.reject('exec failed'));
		await new Updater().restart();
		expect(ipc.callsOf('approve_app_restart')).toEqual([{ approved: true }, { approved: false }]);
	});
});

describe('start', () => {
	it('reads version, last check and recovery state', async () => {
		localStorage.setItem('corvane:updater:last_check', '2026-01-02T03:04:05.000Z');
		ipc.handle('shell:app_version', () => '1.2.3');
		ipc.handle('get_update_recovery_state', () => true);
		const up = new Updater();
		await up.start();
		expect(up.value).toMatchObject({ currentVersion: '1.2.3', emergencyReadOnly: true });
		expect(up.value.lastCheck?.toISOString()).toBe('2026-01-02T03:04:05.000Z');
	});
});

describe('a declined installation', () => {
	it.each([
		['This build has no key to check downloaded updates with; install the new version from where this one came from', 'errors.update_no_key'],
		['Corvane was built from source: update the source and run scripts/run to build and start the new version', 'errors.update_built_from_source']
	])('says what to do instead when the updater answers %j', async (answer, key) => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'optional' }));
		ipc.handle('shell:update_install', () => Promise.reject(answer));
		const up = new Updater();
		await up.check(false);
		expect(up.value.status).toBe('error');
		expect(up.value.error).toBe(sentences(translate('updater.error_title'), translate(key)));
	});

	it('keeps the general sentence for any other failure', async () => {
		ipc.handle('shell:update_check', () => update({ update_priority: 'optional' }));
		ipc.handle('shell:update_install', () => Promise.reject('signature mismatch'));
		const up = new Updater();
		await up.check(false);
		expect(up.value.error).toBe(translate('updater.error_title'));
	});
});
