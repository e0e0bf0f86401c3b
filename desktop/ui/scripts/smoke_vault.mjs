// Browser smoke test of a finished build: serves it on 127.0.0.1 the way the desktop shell
// does (single-page fallback, policy header), opens it in Debian's headless Chromium with a
// stand-in backend answering the command channel, and checks the first view for a locked
// vault and for a first run, and the settings page behind the single-page fallback.
// Screenshots are kept as test output. The vault window, the item detail and the editor are
// shown with a small stand-in vault, in English and in Chinese.
// Usage: node scripts/smoke_vault.mjs <build folder> <output folder>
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
	'shell:app_version': { value: '0.1.0' },
	'shell:deep_link_current': { value: null }
};

const cases = [
	{ name: 'locked', status: 'locked', email: 'ann@example.com', expect: ['Corvane', 'ann@example.com', 'Unlock'] },
	{ name: 'first_run', status: 'first_run', email: null, expect: ['Your passwords, only yours.', 'Create New Account', 'Sign In to Existing Account'] },
	// The settings window loads the same entry page through the fallback.
	{ name: 'settings', path: '/settings?section=security', status: 'unlocked', email: 'ann@example.com', expect: ['Settings', 'Security'] }
];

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
				{ id: 'p', label: 'Password', field_type: 'password', value: 'correct horse battery staple', hidden: true },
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
	get_conflicts: { value: [] },
	get_favicon: { value: null },
	generate_totp: { value: '492039' },
	get_totp_remaining: { value: 17 },
	attachment_list_decrypted: { error: true, value: { code: 'internal', message: 'Cloud sync not configured' } },
	get_account_info: { error: true, value: { code: 'network_error', message: 'offline' } },
	evaluate_password_strength: { value: { score: 4 } },
	set_unsaved_editor: { value: null },
	set_auto_lock_timeout: { value: null }
};
const vaultTexts = {
	en: { list: ['All Items', 'GitHub', 'Today', 'This Week', 'Earlier'], detail: ['GitHub', 'Username', 'ann@example.com', 'Version History'], editor: ['Edit Item', 'Name', 'Collection'] },
	zh: { list: ['所有条目', 'GitHub', '今天', '本周', '更早'], detail: ['GitHub', '用户名', 'ann@example.com', '版本历史'], editor: ['编辑条目', '名称', '集合'] }
};
for (const lang of ['en', 'zh']) {
	const texts = vaultTexts[lang];
	cases.push({
		name: 'unlocked',
		shot: `vault-${lang}`,
		status: 'unlocked',
		email: 'ann@example.com',
		answers: vaultAnswers,
		storage: { 'corvane.locale': lang },
		viewport: { width: 1200, height: 760 },
		expect: texts.list,
		steps: [
			{ shot: `item-detail-${lang}`, view: 'item-detail', expect: texts.detail, run: (page) => page.locator('[data-item-id="i1"]').click() },
			{
				shot: `item-editor-${lang}`,
				view: 'item-editor',
				expect: texts.editor,
				run: (page) => page.locator('[data-view="item-detail"] footer button').first().click()
			}
		]
	});
}

mkdirSync(outDir, { recursive: true });
const profile = mkdtempSync(path.join(os.tmpdir(), 'corvane-smoke-'));
const failures = [];
let context;
try {
	context = await chromium.launchPersistentContext(profile, {
		executablePath: browserPath,
		headless: true,
		locale: 'en-US',
		viewport: { width: 900, height: 640 },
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
			get_account_email: { value: c.email },
			get_vault_snapshot: { value: { items: [], folders: [] } },
			get_sync_status: { value: { state: 'not_configured' } },
			get_conflicts: { value: [] },
			...(c.answers ?? {})
		});
		if (c.storage) {
			await page.addInitScript((entries) => {
				for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
			}, c.storage);
		}
		if (c.viewport) await page.setViewportSize(c.viewport);
		await page.addInitScript(() => {
			document.addEventListener('securitypolicyviolation', (e) => console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`));
		});
		try {
			await page.goto(`${origin}${c.path ?? '/'}`, { waitUntil: 'load' });
			const view = page.locator(`[data-view="${c.name}"]`);
			await view.waitFor({ timeout: 10_000 });
			const text = await view.innerText();
			for (const expected of c.expect) if (!text.includes(expected)) problems.push(`"${expected}" not shown`);
			const fontOk = await page.evaluate(async () => {
				await document.fonts.ready;
				return [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Inter' && f.status === 'loaded');
			});
			if (!fontOk) problems.push('the Inter font did not load');
			await page.screenshot({ path: path.join(outDir, `${c.shot ?? c.name}.png`) });
			for (const step of c.steps ?? []) {
				await step.run(page);
				const shown = page.locator(`[data-view="${step.view}"]`);
				await shown.waitFor({ timeout: 10_000 });
				// The item arrives after the view appears: wait for its texts, then take the picture.
				const complete = await page
					.waitForFunction(
						({ view, expect }) => {
							const el = document.querySelector(`[data-view="${view}"]`);
							return !!el && expect.every((text) => el.textContent?.includes(text));
						},
						{ view: step.view, expect: step.expect },
						{ timeout: 10_000 }
					)
					.then(() => true, () => false);
				if (!complete) {
					const stepText = await shown.innerText();
					for (const expected of step.expect) if (!stepText.includes(expected)) problems.push(`${step.shot}: "${expected}" not shown`);
				}
				await page.screenshot({ path: path.join(outDir, `${step.shot}.png`) });
			}
		} catch (err) {
			problems.push(String(err));
			await page.screenshot({ path: path.join(outDir, `${c.shot ?? c.name}-failed.png`) }).catch(() => {});
		}
		if (problems.length) failures.push(`${c.shot ?? c.name}: ${problems.join('; ')}`);
		await page.close();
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
