import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import { EmergencyKitSave, emergencyKitFileName } from '$lib/emergency_kit';
import { withoutDoubledExtension } from '$lib/ipc';

const WRITTEN = { path: '/home/ann/Kit.pdf', bytes_written: 4096, server_notified: true };
const DIALOG = { defaultPath: 'Corvane-Emergency-Kit-2024-03-07.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] };
const DAY = new Date(2024, 2, 7, 23, 30);

beforeEach(() => {
	ipc.reset({
		'shell:dialog_save': () => '/home/ann/Kit.pdf',
		export_emergency_kit_pdf: () => WRITTEN
	});
});

describe('the Emergency Kit file name', () => {
	it.each([
		[new Date(2024, 0, 5, 0, 0), 'Corvane-Emergency-Kit-2024-01-05.pdf'],
		[new Date(2025, 11, 31, 23, 59), 'Corvane-Emergency-Kit-2025-12-31.pdf']
	])('is named after the local date of %s', (now, name) => {
		expect(emergencyKitFileName(now)).toBe(name);
	});
});

describe('the name chosen in the save dialog', () => {
	const SUGGESTED = 'Corvane-Emergency-Kit-2024-03-07.pdf';
	// The dialog selects the suggested name without ".pdf": a whole name typed over it keeps
	// the extension after it.
	it.each([
		['/home/ann/kitC.pdf.pdf', '/home/ann/kitC.pdf'],
		['/home/ann/kitC.PDF.pdf', '/home/ann/kitC.PDF'],
		['/home/ann/kitC.pdf', '/home/ann/kitC.pdf'],
		['/home/ann/Corvane-Emergency-Kit-2024-03-07.pdf', '/home/ann/Corvane-Emergency-Kit-2024-03-07.pdf'],
		['/home/ann/kit.pdf.bak', '/home/ann/kit.pdf.bak'],
		['/home/ann/.pdf.pdf', '/home/ann/.pdf.pdf'],
		['/home/a.pdf.pdf/kit', '/home/a.pdf.pdf/kit']
	])('%s is saved as %s', (chosen, saved) => {
		expect(withoutDoubledExtension(chosen, SUGGESTED)).toBe(saved);
	});
	it('is kept as chosen when the suggestion has no extension', () => {
		expect(withoutDoubledExtension('/home/ann/x.pdf.pdf', 'kit')).toBe('/home/ann/x.pdf.pdf');
		expect(withoutDoubledExtension('/home/ann/x.pdf.pdf', undefined)).toBe('/home/ann/x.pdf.pdf');
	});
});

describe('saving the Emergency Kit', () => {
	it('writes "kitC.pdf" when that whole name was typed over the suggested one', async () => {
		ipc.handle('shell:dialog_save', () => '/home/ann/kitC.pdf.pdf');
		await new EmergencyKitSave().save(DAY);
		expect(ipc.callsOf('export_emergency_kit_pdf')).toEqual([{ path: '/home/ann/kitC.pdf' }]);
	});

	it('asks where, then has the backend write it there', async () => {
		const kit = new EmergencyKitSave();
		await kit.save(DAY);
		expect(ipc.callsOf('shell:dialog_save')).toEqual([DIALOG]);
		expect(ipc.callsOf('export_emergency_kit_pdf')).toEqual([{ path: '/home/ann/Kit.pdf' }]);
		expect(get(kit.state)).toEqual({ status: 'saved', path: '/home/ann/Kit.pdf', bytesWritten: 4096 });
	});

	it('writes nothing when the dialog is cancelled, and keeps what was shown before', async () => {
		const kit = new EmergencyKitSave();
		ipc.handle('shell:dialog_save', () => null);
		await kit.save(DAY);
		expect(get(kit.state)).toEqual({ status: 'idle' });
		ipc.handle('shell:dialog_save', () => '/home/ann/Kit.pdf');
		await kit.save(DAY);
		ipc.handle('shell:dialog_save', () => null);
		await kit.save(DAY);
		expect(ipc.callsOf('export_emergency_kit_pdf')).toHaveLength(1);
		expect(get(kit.state)).toMatchObject({ status: 'saved' });
	});

	it.each([
		['the command', 'export_emergency_kit_pdf', { code: 'secret_key_not_found', message: 'SecretKey not found in Keychain — cannot export Emergency Kit' }],
		['the command', 'export_emergency_kit_pdf', { code: 'session_locked', message: 'vault is locked' }],
		['the dialog', 'shell:dialog_save', 'no window']
	] as const)('shows a failure of %s', async (_what, name, error) => {
		const kit = new EmergencyKitSave();
		ipc.handle(name, () => Promise.reject(error));
		await kit.save(DAY);
		const expected = typeof error === 'string' ? { code: 'internal', message: error } : error;
		expect(get(kit.state)).toEqual({ status: 'failed', error: expected });
	});

	it('opens one dialog at a time', async () => {
		const answer = ipc.deferred<string | null>();
		ipc.handle('shell:dialog_save', () => answer.promise);
		const kit = new EmergencyKitSave();
		const first = kit.save(DAY);
		await kit.save(DAY);
		expect(get(kit.state)).toEqual({ status: 'saving' });
		answer.resolve('/home/ann/Kit.pdf');
		await first;
		expect(ipc.callsOf('shell:dialog_save')).toHaveLength(1);
		expect(ipc.callsOf('export_emergency_kit_pdf')).toHaveLength(1);
	});

	it('changes nothing once its screen is gone', async () => {
		const written = ipc.deferred();
		ipc.handle('export_emergency_kit_pdf', () => written.promise);
		const kit = new EmergencyKitSave();
		const saving = kit.save(DAY);
		await vi.waitFor(() => expect(ipc.callsOf('export_emergency_kit_pdf')).toHaveLength(1));
		kit.dispose();
		written.resolve(WRITTEN);
		await saving;
		expect(get(kit.state)).toEqual({ status: 'saving' });
		await kit.save(DAY);
		expect(ipc.callsOf('shell:dialog_save')).toHaveLength(1);
	});
});
