// The settings window as a person uses it: every section shown in both languages with the
// window's real texts, and the choices that reach the vault window.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

import SettingsHome from '$lib/components/settings/SettingsHome.svelte';
import { locale, setLanguage, type Locale } from '$lib/i18n';
import { app } from '$lib/stores/app';
import { sync } from '$lib/stores/sync';
import { vaultUi } from '$lib/stores/vault_ui';
import { WINDOW_SYNC_EVENT } from '$lib/window_sync';
import { loadConflicts } from '$lib/vault/sync_window';

let component: ReturnType<typeof mount> | null = null;
const q = <E extends Element = HTMLElement>(s: string) => document.querySelector<E>(s);
const until = (check: () => void) =>
	vi.waitFor(() => {
		flushSync();
		check();
	});

function backend(signedIn: boolean, stored: Record<string, string> = {}) {
	const table: Record<string, string> = { ...stored };
	ipc.reset({
		get_setting: ({ key }: { key: string }) => table[key] ?? null,
		set_setting: ({ key, value }: { key: string; value: string }) => ((table[key] = value), null),
		get_auto_lock_timeout: () => 300,
		set_auto_lock_timeout: () => null,
		is_biometric_available: () => false,
		update_native_language: () => null,
		get_sync_status: () => (signedIn ? { state: 'idle', server_url: 'http://127.0.0.1:47821/api/v1', last_sync: '2026-01-02T03:04:05Z', pending_changes: 0 } : { state: 'not_configured' }),
		get_conflicts: () => [],
		get_account_info: () => ({ email: 'ann@example.com', email_verified: true, item_count: 12, device_count: 2 }),
		two_factor_status: () => ({ enabled: true, recovery_codes_remaining: 8, confirmed_at: null }),
		account_passkey_list: () => ({ available: false, credentials: [] }),
		list_cloud_devices: () => [
			{ id: 'd1', name: 'default device', device_type: 'desktop', last_sync: '2026-01-02T03:04:05Z', is_current: true },
			{ id: 'ffee0011', name: '', device_type: 'mobile', last_sync: null, is_current: false }
		],
		get_global_shortcut_status: () => ({ show_registered: true, lock_registered: false }),
		lock: () => null,
		'shell:app_version': () => '0.1.0',
		get_update_recovery_state: () => false
	});
	return table;
}

async function open(section: string, lang: Locale = 'en', signedIn = true, stored: Record<string, string> = {}) {
	const table = backend(signedIn, stored);
	setLanguage(lang);
	app.state.update((s) => ({ ...s, appView: 'unlocked' }));
	vaultUi.update((v) => ({ ...v, settingsSection: section }));
	component = mount(SettingsHome, { target: document.body });
	await until(() => expect(q('[data-section-shown] h1')).not.toBeNull());
	await until(() => expect(ipc.callsOf('get_sync_status').length).toBeGreaterThan(0));
	return table;
}

beforeEach(() => {
	document.body.innerHTML = '';
	sync.set({ state: 'not_configured', wsConnected: false, errorMessage: null, reauth: null, devicesVersion: 0, conflicts: [] });
});
afterEach(() => {
	if (component) unmount(component);
	component = null;
	setLanguage('en');
});

// What a person reads in each section, in each language.
const SHOWN: [string, Locale, string[]][] = [
	['general', 'en', ['Appearance', 'Show website icons', 'Open Corvane again to bring the window back, or press Ctrl+Q to quit.']],
	['general', 'zh', ['外观', '显示网站图标', '按 Ctrl+Q 退出']],
	['account', 'en', ['ann@example.com', 'Verified', 'Delete Account']],
	['account', 'zh', ['ann@example.com', '已验证', '删除账户']],
	['security', 'en', ['Auto Lock Timeout', 'Clear Clipboard After Copy', 'Change Master Password', 'Two-factor authentication is on', 'Passkeys', 'Generate Recovery Code']],
	['security', 'zh', ['自动锁定时间', '复制后清除剪贴板', '更改主密码', '两步验证已开启', '通行密钥', '生成恢复码']],
	['sync', 'en', ['Synced', 'Sync Now', 'This computer', 'Device FFEE00', 'Disconnect']],
	['sync', 'zh', ['已同步', '立即同步', '这台电脑', '设备 FFEE00', '断开连接']],
	['data', 'en', ['Emergency Kit', 'Import / Export Items', 'Recently Deleted']],
	['data', 'zh', ['应急包', '导入 / 导出条目', '最近删除']],
	['shortcuts', 'en', ['Show / focus Corvane', 'Active', 'Unavailable', 'Lock Vault with Ctrl+L']],
	['shortcuts', 'zh', ['显示 / 聚焦 Corvane', '已启用', '不可用', '使用 Ctrl+L 锁定密码库']],
	['about', 'en', ['Version 0.1.0', 'Check for Updates', 'Automatic updates', 'Export Diagnostics']],
	['about', 'zh', ['版本 0.1.0', '检查更新', '自动更新', '导出诊断信息']]
];

describe('the settings window', () => {
	it.each(SHOWN)('shows the %s section in %s', async (section, lang, texts) => {
		await open(section, lang);
		for (const text of texts) await until(() => expect(document.body.textContent).toContain(text));
		// No text is left as its key.
		expect(document.body.textContent).not.toMatch(/\b(settings|sync|two_factor|passkeys|updater|mpw|common|sidebar)\.[a-z_]+/);
	});

	it('lists the seven sections in order, with the sync conflicts counted', async () => {
		await open('general');
		sync.update((s) => ({ ...s, conflicts: [{ item_id: 'a', detected_at: 't' }, { item_id: 'b', detected_at: 't' }] }));
		await until(() => expect([...document.querySelectorAll('[data-section]')].map((b) => (b as HTMLElement).dataset.section)).toEqual(['general', 'account', 'security', 'sync', 'data', 'shortcuts', 'about']));
		expect(q('[data-section="sync"]')!.textContent).toContain('2 sync conflicts');
		q<HTMLButtonElement>('[data-section="security"]')!.click();
		await until(() => expect(q('[data-section-shown]')!.dataset.sectionShown).toBe('security'));
	});

	it('shows in the conflict card what differs on each side and when, secrets masked until shown', async () => {
		const conflict = {
			item_id: 'bank',
			detected_at: '2026-03-04T10:00:00Z',
			remote_metadata_complete: true,
			remote_content_verified: true,
			local_resolution_ready: true,
			local: { name: 'Bank', item_type: 'Login', updated_at: '2026-03-01T08:00:00Z', deleted: false, favorite: false, folder_id: null },
			remote: { name: 'Bank (work)', item_type: 'Login', updated_at: '2026-03-02T09:30:00Z', deleted: false, favorite: false, folder_id: null },
			field_changes: [
				{ label: 'Username', field_type: 'text', sensitive: false, local_value: 'ann', remote_value: 'ann.w', local_present: true, remote_present: true },
				{ label: 'Password', field_type: 'password', sensitive: true, local_value: null, remote_value: null, local_present: true, remote_present: true }
			],
			notes_changed: true,
			tags_changed: false,
			preview_error: false
		};
		await open('sync');
		ipc.handle('get_conflicts', () => [conflict]);
		ipc.handle('reveal_conflict_fields', () => [
			conflict.field_changes[0],
			{ ...conflict.field_changes[1], local_value: 'from-here', remote_value: 'from-there' }
		]);
		sync.update((s) => ({ ...s, conflicts: [conflict] }));
		const card = () => q('[data-conflict="bank"]');
		await until(() => expect(card()).not.toBeNull());
		const side = (name: string) => [...card()!.querySelectorAll(`[data-side="${name}"]`)].map((e) => e.textContent!.trim());
		expect(q('[data-block="conflicts"]')!.textContent).toContain('1 item was changed both here and on another device. Choose which version to keep.');
		const local = card()!.querySelector('.version[data-side="local"]')!.textContent!;
		const remote = card()!.querySelector('.version[data-side="remote"]')!.textContent!;
		expect(local).toContain('Bank');
		expect(local).toContain(new Date('2026-03-01T08:00:00Z').toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }));
		expect(remote).toContain('Bank (work)');
		expect(remote).toContain(new Date('2026-03-02T09:30:00Z').toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }));
		expect(side('local').slice(1)).toEqual(['ann', '••••••••']);
		expect(side('remote').slice(1)).toEqual(['ann.w', '••••••••']);
		expect(card()!.textContent).toContain('Notes differ');
		expect(card()!.textContent).not.toContain('from-here');

		[...card()!.querySelectorAll('button')].find((b) => b.textContent === 'Show secrets for 30 seconds')!.click();
		await until(() => expect(side('local').slice(1)).toEqual(['ann', 'from-here']));
		expect(side('remote').slice(1)).toEqual(['ann.w', 'from-there']);
		expect(ipc.callsOf('reveal_conflict_fields')).toEqual([{ itemId: 'bank', expectedDetectedAt: '2026-03-04T10:00:00Z', expectedLocalUpdatedAt: '2026-03-01T08:00:00Z' }]);
		// Gone again when the window loses focus.
		window.dispatchEvent(new Event('blur'));
		await until(() => expect(side('local').slice(1)).toEqual(['ann', '••••••••']));
		expect(card()!.textContent).not.toContain('from-there');
	});

	it('shows a conflict list that could not be loaded, and loads it again on request', async () => {
		await open('sync');
		ipc.handle('get_conflicts', () => Promise.reject({ code: 'network_error', message: 'timed out' }));
		q<HTMLButtonElement>('[data-section="general"]')!.click();
		q<HTMLButtonElement>('[data-section="sync"]')!.click();
		await loadConflicts();
		await until(() => expect(q('[data-conflicts-error]')?.textContent).toBe("Couldn't load the sync conflicts. Corvane could not reach the server. Check your connection and try again."));
		ipc.handle('get_conflicts', () => [{ item_id: 'a', detected_at: '2026-01-02T03:04:05Z', local: { name: 'Bank' }, remote: null }]);
		[...document.querySelectorAll<HTMLButtonElement>('[data-block="conflicts"] button')].find((b) => b.textContent === 'Retry')!.click();
		await until(() => expect(q('[data-conflict="a"]')).not.toBeNull());
		expect(q('[data-conflicts-error]')).toBeNull();
	});

	it('shows the cloud sections as not connected without a cloud account', async () => {
		await open('account', 'en', false);
		await until(() => expect(document.body.textContent).toContain('Cloud sync is not connected on this computer. Your local vault remains available.'));
		expect(ipc.callsOf('get_account_info')).toEqual([]);
	});

	it('locks from the button and from Ctrl+L unless the shortcut is off', async () => {
		await open('general');
		const lock = vi.spyOn(app, 'lock').mockResolvedValue();
		q<HTMLButtonElement>('[data-action="lock"]')!.click();
		expect(lock).toHaveBeenCalledTimes(1);
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true }));
		expect(lock).toHaveBeenCalledTimes(2);
		unmount(component!);
		component = null;
		await open('general', 'en', true, { lock_shortcut: 'false' });
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true }));
		expect(lock).toHaveBeenCalledTimes(2);
		lock.mockRestore();
	});

	it('asks the vault window to open its views', async () => {
		await open('data');
		for (const label of ['Import / Export Items', 'Recently Deleted']) {
			[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!.click();
		}
		await until(() =>
			expect(ipc.callsOf('shell:emit').filter((c) => c.event === WINDOW_SYNC_EVENT).map((c) => (c.payload as { message: unknown }).message)).toEqual([
				{ kind: 'show', target: 'import_export' },
				{ kind: 'show', target: 'trash' }
			])
		);
	});

	it('switches the language of the window at once', async () => {
		const table = await open('general', 'en');
		const select = q<HTMLSelectElement>('#language')!;
		select.value = 'zh';
		select.dispatchEvent(new Event('change', { bubbles: true }));
		await until(() => expect(q('[data-section-shown] h1')!.textContent).toBe('通用'));
		expect(table.locale).toBe('zh');
	});
});
