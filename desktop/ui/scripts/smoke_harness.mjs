// The browser smoke tests' shared harness: serves a finished build on 127.0.0.1 the way the
// desktop shell does (single-page fallback, policy header), opens each case in Debian's
// headless Chromium with a stand-in backend answering the command channel, in English and in
// Chinese, and keeps a screenshot <case>-<language>.png of each.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const LANGUAGES = ['en', 'zh'];

export const failure = (code, message) => ({ error: true, value: { code, message } });

// Answers every screen needs while the vault is locked or has no account.
export const common = {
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

// Runs every case in both languages; exits non-zero with the problems found.
// A case: name, status (the app status), optional email, path, viewport, answers, steps(page),
// view (the data-view that must show), expect: { en: [...], zh: [...] }.
export async function runSmoke(cases) {
	const [buildDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
	if (!buildDir || !outDir) {
		console.error(`usage: node ${path.relative(process.cwd(), process.argv[1])} <build folder> <output folder>`);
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
				const started = Date.now();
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
					// Bounded like every other wait here, so a stuck page fails its own case by name.
					const fontOk = await page.evaluate(async () => {
						await Promise.race([document.fonts.ready, new Promise((resolve) => setTimeout(resolve, 10_000))]);
						return [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Inter' && f.status === 'loaded');
					});
					if (!fontOk) problems.push('the Inter font did not load');
					await page.screenshot({ path: path.join(outDir, `${shot}.png`) });
				} catch (err) {
					problems.push(String(err));
					await page.screenshot({ path: path.join(outDir, `${shot}-failed.png`) }).catch(() => {});
				}
				if (problems.length) failures.push(`${shot}: ${problems.join('; ')}`);
				// Progress, so a run ended by its time limit shows how far it came.
				console.log(`${shot}: ${problems.length ? `failed (${problems.join('; ')})` : 'ok'} in ${Date.now() - started} ms`);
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
}
