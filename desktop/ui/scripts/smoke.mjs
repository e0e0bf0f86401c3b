// Browser smoke test of a finished build, in English and in Chinese: the lock screen and the
// account-entry screens, reached by using them as a user would, against a stand-in backend
// (see smoke_harness.mjs). The settings window has its own test (smoke_settings.mjs).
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
	}
];

await runSmoke(cases);
