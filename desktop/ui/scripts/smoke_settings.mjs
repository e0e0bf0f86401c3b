// Browser smoke test of the settings window of a finished build, in English and in Chinese,
// against a stand-in backend (see smoke_harness.mjs).
// Usage: node scripts/smoke_settings.mjs <build folder> <output folder>
import { runSmoke } from './smoke_harness.mjs';

// A signed-in vault with two devices, second factor on, for the settings window.
const settingsAnswers = {
	get_setting: { value: null },
	set_setting: { value: null },
	get_auto_lock_timeout: { value: 300 },
	get_sync_status: { value: { state: 'idle', server_url: 'http://127.0.0.1:47821/api/v1', last_sync: '2026-01-02T03:04:05Z', pending_changes: 0 } },
	get_account_info: { value: { email: 'ann@example.com', email_verified: true, item_count: 12, device_count: 2 } },
	two_factor_status: { value: { enabled: true, recovery_codes_remaining: 8, confirmed_at: '2026-01-01T00:00:00Z' } },
	account_passkey_list: { value: { available: false, credentials: [] } },
	list_cloud_devices: {
		value: [
			{ id: 'd1', name: 'default device', device_type: 'desktop', last_sync: '2026-01-02T03:04:05Z', is_current: true },
			{ id: 'ffee0011', name: '', device_type: 'mobile', last_sync: null, is_current: false }
		]
	},
	get_global_shortcut_status: { value: { show_registered: true, lock_registered: false } }
};

const cases = [
	// The settings window loads the same entry page through the fallback, at the section its
	// URL names; every section in the window's own size.
	...[
		['general', { en: ['Appearance', 'Show website icons', 'press Ctrl+Q to quit.'], zh: ['外观', '显示网站图标', '按 Ctrl+Q 退出'] }],
		['account', { en: ['ann@example.com', 'Verified', 'Delete Account'], zh: ['ann@example.com', '已验证', '删除账户'] }],
		['security', { en: ['Auto Lock Timeout', 'Clipboard Clear Delay', 'Change Master Password', 'Two-Factor Authentication'], zh: ['自动锁定时间', '剪贴板清除延迟', '更改主密码', '两步验证'] }],
		['sync', { en: ['Synced', 'Sync Now', 'This computer', 'Device FFEE00'], zh: ['已同步', '立即同步', '这台电脑', '设备 FFEE00'] }],
		['data', { en: ['Emergency Kit', 'Import / Export Items', 'Recently Deleted'], zh: ['应急包', '导入 / 导出条目', '最近删除'] }],
		['shortcuts', { en: ['Show / focus Corvane', 'Lock vault (anywhere)', 'Active', 'Unavailable'], zh: ['显示 / 聚焦 Corvane', '锁定密码库（任意位置）', '已启用', '不可用'] }],
		['about', { en: ['Version 0.1.0', 'Check for Updates', 'Export Diagnostics'], zh: ['版本 0.1.0', '检查更新', '导出诊断信息'] }],
		// A section the page does not show opens the general one.
		['sharing', { en: ['General', 'Appearance'], zh: ['通用', '外观'] }]
	].map(([section, expect]) => ({
		name: `settings-${section}`,
		path: `/settings?section=${section}`,
		status: 'unlocked',
		viewport: { width: 780, height: 580 },
		answers: settingsAnswers,
		view: 'settings',
		expect
	})),
	// Turning the second factor on: the QR code of the set-up link and its key.
	{
		name: 'settings-two-factor-setup',
		path: '/settings?section=security',
		status: 'unlocked',
		viewport: { width: 780, height: 580 },
		answers: {
			...settingsAnswers,
			two_factor_status: { value: { enabled: false, recovery_codes_remaining: 0, confirmed_at: null } },
			two_factor_setup: { value: { secret_base32: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', otpauth_uri: 'otpauth://totp/Corvane:ann%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Corvane' } }
		},
		async steps(page) {
			await page.click('[data-block="two-factor"] button.primary');
			await page.waitForSelector('[data-view="two-factor"] [data-field="qr"]');
		},
		view: 'two-factor',
		expect: { en: ['Scan this QR code with your authenticator app.', 'JBSWY3DPEHPK3PXP'], zh: ['请用身份验证器应用扫描此二维码。', 'JBSWY3DPEHPK3PXP'] }
	}
];

await runSmoke(cases);
