import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import Layout from '../src/routes/+layout.svelte';
import { applyTheme, initTheme } from '$lib/theme';
import { locale } from '$lib/i18n';
import EmergencyView from '$lib/components/vault/EmergencyView.svelte';
import { app } from '$lib/stores/app';
import UpdateIndicator from '$lib/components/vault/UpdateIndicator.svelte';
import { updater } from '$lib/updater';

let component: ReturnType<typeof mount> | null = null;

beforeEach(() => {
	document.body.innerHTML = '';
	localStorage.setItem('corvane.locale', 'en');
	ipc.reset({
		get_setting: () => Promise.reject({ code: 'vault_locked', message: 'Vault is locked' }),
		update_native_language: () => null,
		record_frontend_event: () => null,
		get_update_recovery_state: () => false,
		'shell:app_version': () => '0.1.0'
	});
});
afterEach(() => {
	if (component) unmount(component);
	component = null;
	localStorage.clear();
});

describe('root layout', () => {
	it('replaces a page that fails to render and reports it', async () => {
		locale.set('en');
		const children = createRawSnippet(() => ({
			render: () => {
				throw new TypeError('bad item');
			}
		}));
		component = mount(Layout, { target: document.body, props: { children } });
		await vi.waitFor(() => {
			flushSync();
			expect(document.querySelector('[data-view="error"]')).not.toBeNull();
		});
		const [{ event }] = ipc.callsOf('record_frontend_event') as { event: { id: string; category: string; kind: string } }[];
		expect(event).toMatchObject({ category: 'render', kind: 'TypeError' });
		await vi.waitFor(() => {
			flushSync();
			expect(document.body.textContent).toContain('An Unexpected Error Occurred');
			expect(document.body.textContent).toContain(event.id);
		});
	});
});

describe('theme', () => {
	function fakeSystem(dark: boolean) {
		let listener: (() => void) | null = null;
		const media = {
			matches: dark,
			addEventListener: (_: string, l: () => void) => (listener = l)
		};
		window.matchMedia = vi.fn().mockReturnValue(media) as unknown as typeof window.matchMedia;
		return {
			set(value: boolean) {
				media.matches = value;
				listener?.();
			}
		};
	}

	it('follows the system for "system", changes with it, and falls back to it for unknown values', async () => {
		const system = fakeSystem(true);
		ipc.handle('get_setting', () => 'system');
		await initTheme();
		const root = document.documentElement.classList;
		expect(root.contains('dark')).toBe(true);
		system.set(false);
		expect(root.contains('light')).toBe(true);
		expect(root.contains('dark')).toBe(false);
		applyTheme('dark');
		system.set(false);
		expect(root.contains('dark')).toBe(true);
		applyTheme('purple');
		expect(root.contains('light')).toBe(true);
	});

	it('marks the body while the window has no focus', async () => {
		fakeSystem(false);
		await initTheme();
		window.dispatchEvent(new Event('blur'));
		expect(document.body.classList.contains('window-inactive')).toBe(true);
		window.dispatchEvent(new Event('focus'));
		expect(document.body.classList.contains('window-inactive')).toBe(false);
	});
});

describe('read-only emergency view', () => {
	function type(input: Element | null, value: string) {
		(input as HTMLInputElement).value = value;
		input?.dispatchEvent(new Event('input'));
		flushSync();
	}

	it('filters by name, and exports only with a long, confirmed password that is then cleared', async () => {
		locale.set('en');
		app.applyUnlockResult('ann@example.com', {
			items: [
				{ id: '1', name: 'Bank', item_type: 'Login' },
				{ id: '2', name: 'Mail', item_type: 'Login' }
			],
			folders: []
		});
		ipc.handle('shell:dialog_save', () => '/tmp/out.enc');
		ipc.handle('export_encrypted_file', () => null);
		component = mount(EmergencyView, { target: document.body });
		flushSync();
		const [search, password, confirm] = [...document.querySelectorAll('input')];
		type(search, 'BAN');
		expect([...document.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['Bank']);

		const exportButton = document.querySelector('section button') as HTMLButtonElement;
		type(password, 'short');
		type(confirm, 'short');
		expect(exportButton.disabled).toBe(true);
		type(password, 'long enough pw');
		type(confirm, 'long enough pw!');
		expect(exportButton.disabled).toBe(true);
		type(confirm, 'long enough pw');
		expect(exportButton.disabled).toBe(false);
		exportButton.click();
		await vi.waitFor(() => expect(ipc.callsOf('export_encrypted_file')).toEqual([{ path: '/tmp/out.enc', exportPassword: 'long enough pw' }]));
		expect(ipc.callsOf('shell:dialog_save')).toEqual([
			{ defaultPath: 'Corvane-Emergency-Export.enc', filters: [{ name: 'Corvane', extensions: ['enc'] }] }
		]);
		await vi.waitFor(() => {
			flushSync();
			expect((password as HTMLInputElement).value).toBe('');
			expect((confirm as HTMLInputElement).value).toBe('');
		});
		expect(ipc.calls.some((c) => c.name === 'save_item' || c.name === 'delete_item')).toBe(false);
		app.applyLocked();
	});
});

describe('theme after unlocking', () => {
	it('reads the stored theme again when the vault opens', async () => {
		locale.set('en');
		const children = createRawSnippet(() => ({ render: () => '<p>page</p>' }));
		component = mount(Layout, { target: document.body, props: { children } });
		flushSync();
		await vi.waitFor(() => expect(ipc.callsOf('get_setting').some((a) => a.key === 'theme')).toBe(true));
		const before = ipc.callsOf('get_setting').filter((a) => a.key === 'theme').length;
		ipc.handle('get_setting', (args) => (args.key === 'theme' ? 'dark' : null));
		app.applyUnlockResult('ann@example.com', { items: [], folders: [] });
		await vi.waitFor(() => expect(document.documentElement.classList.contains('dark')).toBe(true));
		expect(ipc.callsOf('get_setting').filter((a) => a.key === 'theme')).toHaveLength(before + 1);
		app.applyLocked();
	});
});

describe('update indicator', () => {
	afterEach(() => updater.state.update((s) => ({ ...s, status: 'idle', priority: 'optional', progress: 0 })));

	it('shows a non-critical download, then offers to restart now or later', async () => {
		locale.set('en');
		ipc.handle('approve_app_restart', () => null);
		ipc.handle('shell:relaunch', () => null);
		component = mount(UpdateIndicator, { target: document.body });
		updater.state.update((s) => ({ ...s, status: 'downloading', priority: 'recommended', progress: 40 }));
		flushSync();
		expect(document.body.textContent).toContain('Downloading… 40%');

		updater.state.update((s) => ({ ...s, priority: 'critical' }));
		flushSync();
		expect(document.querySelector('[data-view="update-indicator"]')).toBeNull();

		updater.state.update((s) => ({ ...s, status: 'ready', priority: 'optional', progress: 100 }));
		flushSync();
		(document.querySelector('.pill') as HTMLButtonElement).click();
		flushSync();
		const buttons = [...document.querySelectorAll('.popover button')] as HTMLButtonElement[];
		expect(buttons.map((b) => b.textContent)).toEqual(['Later', 'Restart now']);
		buttons[1].click();
		await vi.waitFor(() => expect(ipc.callsOf('shell:relaunch')).toHaveLength(1));
		expect(ipc.callsOf('approve_app_restart')).toEqual([{ approved: true }]);
	});
});
