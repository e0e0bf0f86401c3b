// Browser smoke test of a finished build: serves it on 127.0.0.1 the way the desktop shell
// does (single-page fallback, policy header), opens it in Debian's headless Chromium with a
// stand-in backend answering the command channel, and checks, in English and in Chinese, the
// lock screen and the account-entry screens (reached by using them as a user would) and the
// settings page behind the single-page fallback. Screenshots (<screen>-<language>.png) are kept
// as test output.
// Usage: node scripts/smoke.mjs <build folder> <output folder>
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [buildDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!buildDir || !outDir) {
	console.error('usage: node scripts/smoke.mjs <build folder> <output folder>');
	process.exit(2);
}
const browserPath = process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium';

const MIME = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.svg': 'image/svg+xml',
	'.png': 'image/png',
	'.woff2': 'font/woff2',
	'.md': 'text/markdown; charset=utf-8'
};

// The policies the build wrote for the shell: one for every page, one for the entry page.
const headers = readFileSync(path.join(buildDir, '_headers'), 'utf8');
const policies = [...headers.matchAll(/^(\S+)\n {2}Content-Security-Policy: (.*)$/gm)];
const policyOf = (rel) => (policies.find(([, p]) => p === rel) ?? policies.find(([, p]) => p === '/*'))[2];

function resolveAsset(urlPath) {
	const rel = path.posix.normalize(decodeURIComponent(urlPath));
	const file = path.join(buildDir, rel);
	if (file.startsWith(buildDir + path.sep)) {
		try {
			if (statSync(file).isFile()) return { rel, file };
		} catch {
			// Not an asset: the entry page answers, as in the shell.
		}
	}
	return { rel: '/index.html', file: path.join(buildDir, 'index.html') };
}

const server = createServer((req, res) => {
	const { rel, file } = resolveAsset(new URL(req.url, 'http://127.0.0.1').pathname);
	res.writeHead(200, {
		'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
		'Content-Security-Policy': policyOf(rel)
	});
	res.end(readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
// Runs in the page before any of its scripts: answers the command channel.
function installBackend(answers) {
	const realFetch = window.fetch.bind(window);
	window.__ipcCalls = [];
	window.fetch = async (input, init) => {
		const url = typeof input === 'string' ? input : input.url;
		if (!url.startsWith('ipc://localhost/')) return realFetch(input, init);
		const name = decodeURIComponent(url.slice('ipc://localhost/'.length));
		window.__ipcCalls.push(name);
		if (Object.prototype.hasOwnProperty.call(answers, name)) {
			const answer = answers[name];
			return new Response(JSON.stringify(answer.value ?? null), { status: answer.error ? 400 : 200 });
		}
		return new Response(JSON.stringify(`Command ${name} not found`), { status: 404 });
	};
}

const common = {
	get_setting: { error: true, value: { code: 'vault_locked', message: 'Vault is locked' } },
	update_native_language: { value: null },
	record_frontend_event: { value: null },
	get_update_recovery_state: { value: false },
	get_pending_crash_report: { value: null },
	cloud_reauth_needed: { value: false },
	is_biometric_available: { value: false },
	get_vault_snapshot: { value: { items: [], folders: [] } },
	get_sync_status: { value: { state: 'not_configured' } },
	get_conflicts: { value: [] },
	cancel_pending_account_recovery: { value: null },
	cancel_pending_recovery_code: { value: null },
	cancel_pending_password_reset: { value: null },
	'shell:app_version': { value: '0.1.0' },
	'shell:deep_link_current': { value: null },
	'shell:window_is_visible': { value: true },
	'shell:window_is_focused': { value: true }
};

const SECRET_KEY = 'A3-ABCDEF-GHJKLM-NPQRST-UVWXYZ-23';
const PASSWORD = 'correct horse battery staple';
const failure = (code, message) => ({ error: true, value: { code, message } });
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
	},
	// The settings window loads the same entry page through the fallback.
	{ name: 'settings', path: '/settings?section=security', status: 'unlocked', view: 'settings', expect: { en: ['Settings', 'Security'], zh: [] } }
];
const LANGUAGES = ['en', 'zh'];

mkdirSync(outDir, { recursive: true });
const profile = mkdtempSync(path.join(os.tmpdir(), 'corvane-smoke-'));
const failures = [];
let context;
try {
	context = await chromium.launchPersistentContext(profile, {
		executablePath: browserPath,
		headless: true,
		locale: 'en-US',
		viewport: { width: 900, height: 720 },
		timeout: 30_000,
		args: [
			'--headless',
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync'
		]
	});
	for (const c of cases) {
		for (const lang of LANGUAGES) {
			const shot = `${c.name}-${lang}`;
			const page = await context.newPage();
			const problems = [];
			page.on('pageerror', (err) => problems.push(`page error: ${err.stack ?? err.message}`));
			page.on('console', (msg) => {
				if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
			});
			page.on('request', (req) => {
				if (!req.url().startsWith(origin) && !req.url().startsWith('data:')) problems.push(`request outside the application: ${req.url()}`);
			});
			await page.addInitScript(installBackend, {
				...common,
				get_app_status: { value: c.status },
				get_account_email: { value: c.email === undefined ? 'ann@example.com' : c.email },
				...(c.answers ?? {})
			});
			await page.addInitScript((language) => {
				localStorage.setItem('corvane.locale', language);
				document.addEventListener('securitypolicyviolation', (e) => console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`));
			}, lang);
			try {
				await page.goto(`${origin}${c.path ?? '/'}`, { waitUntil: 'load' });
				await page.locator('[data-view]').first().waitFor({ timeout: 10_000 });
				if (c.steps) await c.steps(page);
				const view = page.locator(`[data-view="${c.view}"]`);
				await view.waitFor({ timeout: 10_000 });
				const text = await view.innerText();
				for (const expected of c.expect[lang]) if (!text.includes(expected)) problems.push(`"${expected}" not shown`);
				const fontOk = await page.evaluate(async () => {
					await document.fonts.ready;
					return [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Inter' && f.status === 'loaded');
				});
				if (!fontOk) problems.push('the Inter font did not load');
				await page.screenshot({ path: path.join(outDir, `${shot}.png`) });
			} catch (err) {
				problems.push(String(err));
				await page.screenshot({ path: path.join(outDir, `${shot}-failed.png`) }).catch(() => {});
			}
			if (problems.length) failures.push(`${shot}: ${problems.join('; ')}`);
			await page.close();
		}
	}
} finally {
	await context?.close().catch(() => {});
	server.close();
	rmSync(profile, { recursive: true, force: true });
}

if (failures.length) {
	console.error(`smoke test failed:\n  - ${failures.join('\n  - ')}`);
	process.exit(1);
}
console.log(`smoke test passed; screenshots in ${outDir}`);
