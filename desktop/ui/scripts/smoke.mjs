// Browser smoke test of a finished build, in English and in Chinese: the lock screen and the
// account-entry screens (reached by using them as a user would) and the settings page behind
// the single-page fallback, against a stand-in backend (see smoke_harness.mjs).
// Usage: node scripts/smoke.mjs <build folder> <output folder>
import { failure, runSmoke } from './smoke_harness.mjs';

const SECRET_KEY = 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23';
const PASSWORD = 'correct horse battery staple';
const strong = { evaluate_password_strength: { value: { password: '', score: 4, crack_time: 'centuries' } } };

async function fillRegistration(page) {
	await page.click('[data-action="create"]');
	await page.fill('#register-email', 'ann@example.com');
	await page.fill('#register-password', PASSWORD);
	await page.fill('#register-confirm', PASSWORD);
	await page.waitForSelector('.strength .bar[data-score="4"]');
}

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

// Each screen: how it is reached, the answers it needs, and texts it must show in each language.
const cases = [
	{ name: 'locked', status: 'locked', view: 'locked', expect: { en: ['ann@example.com', 'Unlock'], zh: ['ann@example.com', '解锁'] } },
	{
		name: 'locked-secret-key',
		status: 'locked',
		answers: { unlock: failure('secret_key_not_found', 'SecretKey not found — please enter it manually') },
		async steps(page) {
			await page.fill('[data-view="locked"] input[type="password"]', PASSWORD);
			await page.press('[data-view="locked"] input[type="password"]', 'Enter');
			await page.waitForSelector('[data-secret-key-field]');
		},
		view: 'locked',
		expect: { en: ['Secret Key required (first unlock on this device)'], zh: ['需要输入 Secret Key（首次在此设备解锁）'] }
	},
	{
		name: 'forgot-password',
		status: 'locked',
		steps: (page) => page.click('[data-action="forgot"]'),
		view: 'forgot_password',
		expect: { en: ['Resetting your password will erase all data', 'Use Recovery Code'], zh: ['重置密码将清除所有数据', '使用恢复码'] }
	},
	{
		name: 'recover-code',
		status: 'locked',
		steps: (page) => page.click('[data-action="recovery-code"]'),
		view: 'recover_code',
		expect: { en: ['26 characters · hyphens optional', '10+ characters · Strong or better'], zh: ['26 个字符', '至少 10 个字符'] }
	},
	{
		name: 'reset-paste',
		status: 'locked',
		async steps(page) {
			await page.click('[data-action="forgot"]');
			await page.click('[data-action="paste-link"]');
		},
		view: 'reset_password',
		expect: { en: ['Paste Your Reset Link'], zh: ['粘贴重置链接'] }
	},
	{
		name: 'reset-warn',
		path: '/?token=t0k3n&email=ann%40example.com',
		status: 'locked',
		view: 'reset_password',
		expect: { en: ['This Will Erase Your Vault', 'ann@example.com'], zh: ['此操作将清空你的保险库', 'ann@example.com'] }
	},
	{
		name: 'welcome',
		status: 'first_run',
		email: null,
		view: 'first_run',
		expect: { en: ['Your passwords, only yours.', 'Create New Account', 'Sign In to Existing Account'], zh: ['你的密码，只属于你。', '创建新账户'] }
	},
	{
		name: 'register',
		status: 'first_run',
		email: null,
		answers: strong,
		steps: fillRegistration,
		view: 'register',
		expect: { en: ['Very Strong', 'Passwords match'], zh: ['非常强', '两次输入的密码一致'] }
	},
	{
		name: 'register-secret-key',
		status: 'first_run',
		email: null,
		answers: { ...strong, register: { value: { secret_key_display: SECRET_KEY, success: true, requires_reauth: false } } },
		async steps(page) {
			await fillRegistration(page);
			await page.press('#register-confirm', 'Enter');
			await page.waitForSelector('[data-step="secret_key"]');
		},
		view: 'register',
		expect: { en: [SECRET_KEY, "I've securely saved my Secret Key"], zh: [SECRET_KEY, '我已妥善保存 Secret Key'] }
	},
	{
		name: 'reauth',
		status: 'first_run',
		email: null,
		answers: { ...strong, register: { value: { secret_key_display: SECRET_KEY, success: true, requires_reauth: true } } },
		async steps(page) {
			await fillRegistration(page);
			await page.press('#register-confirm', 'Enter');
			await page.check('[data-step="secret_key"] input[type="checkbox"]');
			await page.click('[data-step="secret_key"] button.primary');
			await page.waitForSelector('[data-view="reauth"]');
			const email = await page.inputValue('#signin-email');
			if (email !== 'ann@example.com') throw new Error(`the form holds the e-mail "${email}"`);
		},
		view: 'reauth',
		expect: { en: ['Sign In to Existing Account'], zh: ['登录已有账户'] }
	},
	{
		name: 'signin',
		status: 'first_run',
		email: null,
		steps: (page) => page.click('[data-action="signin"]'),
		view: 'signin',
		expect: { en: ['Paste Emergency Kit', 'Sign In'], zh: ['粘贴应急包', '登录'] }
	},
	{
		name: 'signin-two-factor',
		status: 'first_run',
		email: null,
		answers: {
			recover_account: failure('two_factor_required', 'Two-factor verification required'),
			two_factor_passkey_available: { value: false }
		},
		async steps(page) {
			await page.click('[data-action="signin"]');
			await page.fill('#signin-email', 'ann@example.com');
			await page.fill('#signin-secret-key', SECRET_KEY);
			await page.fill('#signin-password', PASSWORD);
			await page.press('#signin-password', 'Enter');
			await page.waitForSelector('[data-step="two_factor"]');
		},
		view: 'signin',
		expect: { en: ['Two-Factor Verification', 'Verify'], zh: ['两步验证', '验证'] }
	},
	{
		name: 'welcome-recover-code',
		status: 'first_run',
		email: null,
		steps: (page) => page.click('[data-action="recovery-code"]'),
		view: 'recover_code',
		expect: { en: ['Recover with Recovery Code'], zh: ['使用恢复码恢复账户'] }
	},
	// The settings window loads the same entry page through the fallback, at the section its
	// URL names; every section in the window's own size.
	...[
		['general', { en: ['Appearance', 'Show website icons', 'Press Ctrl+Q to quit.'], zh: ['外观', '显示网站图标', '按 Ctrl+Q 退出'] }],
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
