// Browser smoke test of the vault window in a finished build: serves it on 127.0.0.1 the way
// the desktop shell does (single-page fallback, policy header), opens it in Debian's headless
// Chromium with a stand-in backend holding a small vault, and checks, in English and in
// Chinese, the vault window, the item detail and the editor, reached by using them.
// Screenshots (<screen>-<language>.png) are kept as test output.
// Usage: node scripts/smoke_vault.mjs <build folder> <output folder>
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [buildDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!buildDir || !outDir) {
	console.error('usage: node scripts/smoke_vault.mjs <build folder> <output folder>');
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

const PASSWORD = 'correct horse battery staple';
const failure = (code, message) => ({ error: true, value: { code, message } });

// A small vault for the vault window: a few kinds, collections, tags, one item opened in full.
const now = Date.now();
const ago = (days) => new Date(now - days * 86_400_000).toISOString();
const vault = {
	items: [
		{ id: 'i1', name: 'GitHub', subtitle: 'ann@example.com', item_type: 'Login', favorite: true, folder_id: 'f2', tags: ['work', 'dev'], website: 'github.com', created_at: ago(40), updated_at: ago(0) },
		{ id: 'i2', name: '招商银行', subtitle: '•••• 4821', item_type: 'Credit Card', favorite: false, folder_id: 'f1', tags: ['bank'], website: null, created_at: ago(90), updated_at: ago(2) },
		{ id: 'i3', name: 'Home Wi-Fi', subtitle: 'corvane-home', item_type: 'Wireless Router', favorite: false, folder_id: null, tags: [], website: null, created_at: ago(200), updated_at: ago(5) },
		{ id: 'i4', name: 'Recovery notes', subtitle: '', item_type: 'Secure Note', favorite: false, folder_id: 'f1', tags: [], website: null, created_at: ago(300), updated_at: ago(30) },
		{ id: 'i5', name: 'Office server', subtitle: 'ssh.example.net', item_type: 'Server', favorite: false, folder_id: 'f2', tags: ['work'], website: null, created_at: ago(400), updated_at: ago(60) }
	],
	folders: [
		{ id: 'f1', name: 'Personal', parent_id: null },
		{ id: 'f2', name: 'Work', parent_id: null },
		{ id: 'f3', name: 'Clients', parent_id: 'f2' }
	]
};
const github = {
	id: 'i1',
	name: 'GitHub',
	item_type: 'login',
	favorite: true,
	folder_id: 'f2',
	notes: 'Recovery codes are in the **Personal** collection.\n\n- Org: corvane\n- [Status page](https://www.githubstatus.com)',
	tags: ['work', 'dev'],
	sections: [
		{
			id: 's1',
			label: '',
			fields: [
				{ id: 'u', label: 'Username', field_type: 'text', value: 'ann@example.com', hidden: false },
				{ id: 'p', label: 'Password', field_type: 'password', value: PASSWORD, hidden: true },
				{ id: 'w', label: 'Website', field_type: 'url', value: 'https://github.com/login', hidden: false },
				{ id: 't', label: 'TOTP', field_type: 'totp', value: 'otpauth://totp/GitHub?secret=JBSWY3DPEHPK3PXP', hidden: true }
			]
		}
	],
	passkey_data: null,
	created_at: ago(40),
	updated_at: ago(0),
	history: [{ timestamp: ago(10), data: JSON.stringify({ id: 'i1', name: 'GitHub', item_type: 'login', favorite: false, folder_id: null, notes: '', tags: [], sections: [], created_at: ago(40), updated_at: ago(10), history: [] }) }]
};
const vaultAnswers = {
	get_vault_snapshot: { value: vault },
	get_item: { value: github },
	get_setting: { value: null },
	get_sync_status: { value: { state: 'idle', server_url: 'http://127.0.0.1:47821/api/v1', last_sync: ago(0.01), pending_changes: 0, error_message: null } },
	get_favicon: { value: null },
	generate_totp: { value: '492039' },
	get_totp_remaining: { value: 17 },
	attachment_list_decrypted: failure('internal', 'Cloud sync not configured'),
	get_account_info: failure('network_error', 'offline'),
	evaluate_password_strength: { value: { score: 4 } },
	set_unsaved_editor: { value: null },
	set_auto_lock_timeout: { value: null }
};
// The detail is complete once its one-time code has arrived.
const openGithub = async (page) => {
	await page.click('[data-item-id="i1"]');
	await page.waitForSelector('[data-view="item-detail"] [data-field-id="t"] .code');
};
const cases = [
	{
		name: 'vault',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		view: 'unlocked',
		expect: { en: ['All Items', 'GitHub', 'Today', 'This Week', 'Earlier', 'Select an Item'], zh: ['所有条目', 'GitHub', '今天', '本周', '更早', '选择一个条目'] }
	},
	{
		name: 'item-detail',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		steps: openGithub,
		view: 'item-detail',
		expect: { en: ['Username', 'ann@example.com', '492 039', 'Version History'], zh: ['用户名', 'ann@example.com', '492 039', '版本历史'] }
	},
	{
		name: 'item-editor',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		async steps(page) {
			await openGithub(page);
			await page.click('[data-view="item-detail"] footer button');
			await page.waitForSelector('[data-view="item-editor"] form');
		},
		view: 'item-editor',
		expect: { en: ['Edit Item', 'Name', 'Collection', 'Add Field'], zh: ['编辑条目', '名称', '集合', '添加字段'] }
	}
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
			if (c.viewport) await page.setViewportSize(c.viewport);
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
