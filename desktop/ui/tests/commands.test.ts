// The command map is a compile-time contract: `npm run check` (the ui.typecheck test) fails when
// one of the marked lines below stops being an error. At run time the calls go to the stand-in
// shell, which answers none of them.
import { describe, expect, it } from 'vitest';
import { commandError } from '$lib/errors';
import { invoke, invokeRaw } from '$lib/ipc';
import * as ipc from './mock_ipc';

async function misuses(): Promise<void> {
	// @ts-expect-error an unknown command
	await invoke('unlock_vault', { password: 'x' });
	// @ts-expect-error a required argument is missing
	await invoke('unlock');
	// @ts-expect-error an argument under the snake_case name instead of the camelCase key
	await invoke('unlock', { password: 'x', secret_key_override: 'A3' });
	// @ts-expect-error an argument of the wrong type
	await invoke('set_auto_lock_timeout', { seconds: '300' });
	// @ts-expect-error arguments for a command that takes none
	await invoke('lock', { now: true });
	// @ts-expect-error a JSON command invoked with a raw body
	await invokeRaw('get_item', new Uint8Array());
	const status = await invoke('get_app_status');
	// @ts-expect-error an answer the command never gives
	if (status === 'sleeping') return;
	const { code } = commandError('unlock', null);
	// @ts-expect-error a code the command is not documented to fail with
	if (code === 'sync_conflict') return;
}

async function uses(): Promise<void> {
	const result = await invoke('unlock', { password: 'x', secretKeyOverride: 'A3-…' });
	result.items.map((item) => item.name);
	await invoke('lock');
	await invoke('open_settings_window');
	const { code } = commandError('recover_account', null);
	if (code === 'two_factor_required' || code === 'auth/invalid_token' || code === 'rate_limit/exceeded') return;
}

describe('command map', () => {
	it('types the calls the interface makes', async () => {
		await expect(misuses()).rejects.toBe('Command unlock_vault not found');
		await expect(uses()).rejects.toBe('Command unlock not found');
		expect(ipc.calls.map((c) => c.name)).toEqual(['unlock_vault', 'unlock']);
	});
});
