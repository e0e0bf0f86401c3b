import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import VaultPage from '../src/routes/+page.svelte';
import { locale } from '$lib/i18n';
import { notices } from '$lib/notices';
import { updater } from '$lib/updater';
import { get } from 'svelte/store';

let component: ReturnType<typeof mount> | null = null;

beforeEach(() => {
	document.body.innerHTML = '';
	locale.set('en');
	ipc.reset({
		get_account_email: () => 'ann@example.com',
		get_pending_crash_report: () => null,
		'shell:deep_link_current': () => null,
		record_frontend_event: () => null
	});
});
afterEach(() => {
	if (component) unmount(component);
	component = null;
	vi.useRealTimers();
});

async function render(status: () => unknown): Promise<HTMLElement> {
	ipc.handle('get_app_status', status);
	component = mount(VaultPage, { target: document.body });
	await vi.waitFor(() => {
		flushSync();
		expect(document.querySelector('[data-view]')).not.toBeNull();
	});
	return document.querySelector('[data-view]') as HTMLElement;
}

describe('the vault window at start-up', () => {
	it('shows the lock screen for a locked vault', async () => {
		const view = await render(() => 'locked');
		expect(view.dataset.view).toBe('locked');
		expect(view.querySelector('input[type=password]')).not.toBeNull();
		await vi.waitFor(() => {
			flushSync();
			expect(view.textContent).toContain('ann@example.com');
		});
	});

	it('shows the welcome view on first run', async () => {
		const view = await render(() => 'first_run');
		expect(view.dataset.view).toBe('first_run');
		expect(view.textContent).toContain('Your passwords, only yours.');
		expect(view.textContent).toContain('Create New Account');
	});

	it('shows the start-up error and retries into the right view', async () => {
		let answer = 'broken';
		const view = await render(() => answer);
		expect(view.dataset.view).toBe('startup_error');
		expect(view.textContent).toContain('Unable to open Corvane');
		expect(view.textContent).toContain('Your local account could not be read. Try again to continue.');
		answer = 'locked';
		view.querySelector('button')?.click();
		await vi.waitFor(() => {
			flushSync();
			expect(document.querySelector('[data-view]')?.getAttribute('data-view')).toBe('locked');
		});
	});

	it('unlocks with the password and shows the vault', async () => {
		ipc.handle('unlock', (args) =>
			args.password === 'correct horse' ? { email: 'ann@example.com', items: [{ id: '1', name: 'Bank', item_type: 'Login' }], folders: [] } : Promise.reject({ code: 'wrong_password', message: 'Wrong password' })
		);
		const view = await render(() => 'locked');
		const input = view.querySelector('input[type=password]') as HTMLInputElement;
		const form = view.querySelector('form') as HTMLFormElement;
		input.value = 'nope';
		input.dispatchEvent(new Event('input'));
		form.requestSubmit();
		await vi.waitFor(() => {
			flushSync();
			expect(view.textContent).toContain('Wrong password');
		});
		input.value = 'correct horse';
		input.dispatchEvent(new Event('input'));
		form.requestSubmit();
		await vi.waitFor(() => {
			flushSync();
			expect(document.querySelector('[data-view]')?.getAttribute('data-view')).toBe('unlocked');
		});
		expect(ipc.callsOf('unlock').at(-1)).toEqual({ password: 'correct horse' });
	});
});

describe('the vault window around the vault', () => {
	it('offers the diagnostics export after a crash and shows where it went', async () => {
		notices.set([]);
		ipc.handle('get_pending_crash_report', () => '/home/ann/.corvane/crashes/1.json');
		ipc.handle('export_diagnostic_bundle', () => '/home/ann/Desktop/diagnostics.zip');
		await render(() => 'locked');
		await vi.waitFor(() => expect(get(notices).map((n) => n.text)).toContain('Corvane closed unexpectedly last time.'));
		const crash = get(notices).find((n) => n.action)!;
		expect(crash).toMatchObject({ kind: 'error', action: { label: 'Export diagnostics' } });
		crash.action!.run();
		await vi.waitFor(() => expect(get(notices).map((n) => n.text)).toContain('/home/ann/Desktop/diagnostics.zip'));
	});

	it('shows only the critical-update block while a critical update is pending', async () => {
		ipc.handle('get_vault_snapshot', () => ({ items: [], folders: [] }));
		updater.state.update((s) => ({ ...s, priority: 'critical', emergencyPermitted: true, emergencyReadOnly: false }));
		try {
			const view = await render(() => 'unlocked');
			expect(view.dataset.view).toBe('critical_update');
			expect(view.textContent).toContain('Critical update required');
			updater.state.update((s) => ({ ...s, emergencyReadOnly: true }));
			await vi.waitFor(() => {
				flushSync();
				expect(document.querySelector('[data-view]')?.getAttribute('data-view')).toBe('emergency');
			});
		} finally {
			updater.state.update((s) => ({ ...s, priority: 'optional', emergencyPermitted: false, emergencyReadOnly: false }));
		}
	});
});

describe('the vault window before the vault', () => {
	const view = () => document.querySelector('[data-view]')?.getAttribute('data-view');
	const typeInto = (selector: string, value: string) => {
		const input = document.querySelector(selector) as HTMLInputElement;
		input.value = value;
		input.dispatchEvent(new Event('input', { bubbles: true }));
		flushSync();
	};
	const pressButton = (label: string) => {
		flushSync();
		[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)?.click();
		flushSync();
	};

	it('after a registration that needs a new sign-in, opens the re-authentication form with the e-mail', async () => {
		// The strength check waits 300 ms after typing; vi.waitFor moves the fake clock on.
		vi.useFakeTimers();
		ipc.handle('get_account_email', () => null);
		ipc.handle('evaluate_password_strength', () => ({ score: 4 }));
		ipc.handle('register', () => ({ secret_key_display: 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23', success: true, requires_reauth: true }));
		ipc.handle('cancel_pending_account_recovery', () => null);
		await render(() => 'first_run');
		pressButton('Create New Account');
		typeInto('#register-email', 'ann@example.com');
		typeInto('#register-password', 'correct horse battery');
		typeInto('#register-confirm', 'correct horse battery');
		await vi.advanceTimersByTimeAsync(300);
		expect(ipc.callsOf('evaluate_password_strength')).toHaveLength(1);
		(document.querySelector('form') as HTMLFormElement).requestSubmit();
		await vi.waitFor(() => {
			flushSync();
			expect(document.querySelector('[data-secret-key]')).not.toBeNull();
		});
		(document.querySelector('input[type=checkbox]') as HTMLInputElement).click();
		pressButton("I've saved it, continue");
		await vi.waitFor(() => {
			flushSync();
			expect(view()).toBe('reauth');
		});
		expect((document.querySelector('#signin-email') as HTMLInputElement).value).toBe('ann@example.com');
	});

	it('opens a reset link from the page address over the lock screen, and goes back to it', async () => {
		ipc.handle('cloud_reauth_needed', () => false);
		ipc.handle('is_biometric_available', () => false);
		ipc.handle('cancel_pending_password_reset', () => null);
		history.replaceState(null, '', '/?token=t0k&email=ann%40example.com');
		try {
			await render(() => 'locked');
			await vi.waitFor(() => {
				flushSync();
				expect(view()).toBe('reset_password');
			});
			expect(document.body.textContent).toContain('This Will Erase Your Vault');
			pressButton('Cancel');
			await vi.waitFor(() => {
				flushSync();
				expect(view()).toBe('locked');
			});
			expect(ipc.callsOf('cancel_pending_password_reset')).toHaveLength(1);
		} finally {
			history.replaceState(null, '', '/');
		}
	});
});
