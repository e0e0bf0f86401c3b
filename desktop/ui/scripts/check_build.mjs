// Checks a finished build: the fixed asset paths are there, and the policy hash in the entry
// page and in the header rules is the hash of the inline bootstrap actually in the page.
// Usage: node scripts/check_build.mjs [output folder]   (default: $CORVANE_UI_OUT, else build/)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { inlineScripts, policyFor, scriptHash } from './csp.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.resolve(root, process.argv[2] ?? process.env.CORVANE_UI_OUT ?? 'build');
const failures = [];
const check = (ok, what) => {
	if (!ok) failures.push(what);
};
const read = (rel) => readFileSync(path.join(out, rel));
const list = (rel) => (existsSync(path.join(out, rel)) ? readdirSync(path.join(out, rel)) : []);

for (const rel of [
	'index.html',
	'platform.js',
	'_app/version.json',
	'fonts/Inter-Regular.woff2',
	'fonts/Inter-Medium.woff2',
	'fonts/Inter-SemiBold.woff2',
	'fonts/Inter-Bold.woff2',
	'fonts/README.md',
	'corvane-icon.svg',
	'favicon.png',
	'_headers'
]) {
	check(existsSync(path.join(out, rel)) && statSync(path.join(out, rel)).size > 0, `missing or empty: /${rel}`);
}
if (failures.length === 0) {
	const version = JSON.parse(read('_app/version.json').toString('utf8'));
	check(/^\d{13}$/.test(version.version ?? ''), `version.json holds no build time in milliseconds: ${JSON.stringify(version)}`);

	for (const rel of ['fonts/Inter-Regular.woff2', 'fonts/Inter-Bold.woff2']) {
		check(read(rel).subarray(0, 4).toString('latin1') === 'wOF2', `not a WOFF2 file: /${rel}`);
	}
	check(read('fonts/README.md').toString('utf8').includes('SIL Open Font License'), 'font notice lacks the licence');

	const png = read('favicon.png');
	check(png.subarray(1, 4).toString('latin1') === 'PNG' && png.readUInt32BE(16) === 128 && png.readUInt32BE(20) === 128, 'favicon.png is not a 128 × 128 PNG');

	const entry = list('_app/immutable/entry');
	check(entry.some((f) => /^start\..+\.js$/.test(f)), 'no start module');
	check(entry.some((f) => /^app\..+\.js$/.test(f)), 'no app module');
	const nodes = list('_app/immutable/nodes');
	for (const n of [0, 1, 2, 3]) check(nodes.some((f) => f.startsWith(`${n}.`) && f.endsWith('.js')), `no node module ${n}`);
	check(!nodes.some((f) => /^[4-9]\./.test(f)), `unexpected node modules: ${nodes.join(', ')}`);
	check(list('_app/immutable/chunks').some((f) => f.endsWith('.js')), 'no chunk modules');
	check(list('_app/immutable/assets').some((f) => f.endsWith('.css')), 'no style sheets');
	check(!list('_app/immutable/assets').some((f) => f.endsWith('.woff2')), 'fonts were bundled instead of placed under /fonts/');

	const html = read('index.html').toString('utf8');
	check(/<html lang="en">/.test(html), 'entry page language is not "en"');
	check(/<meta charset="utf-8"/i.test(html), 'entry page has no UTF-8 charset');
	check(/<meta name="viewport"/.test(html), 'entry page has no viewport');
	check(/<title>Corvane<\/title>/.test(html), 'entry page title is not Corvane');
	check(html.includes('href="/corvane-icon.svg"'), 'entry page does not name the vector icon');
	const platform = html.indexOf('<script src="/platform.js"></script>');
	check(platform >= 0 && platform < html.indexOf('rel="modulepreload"'), '/platform.js does not run before the application');
	check(/<div id="app">\s*<script>[\s\S]*kit\.start\(app, element\)[\s\S]*<\/script>\s*<\/div>/.test(html), 'the inline bootstrap is not inside the element with id "app"');
	check(!/(src|href)="https?:/.test(html), 'entry page loads something from the network');

	// The bootstrap hands over through a global named after the build; a start module built
	// under another name would leave a blank window.
	const handover = /(__sveltekit_[a-z0-9]+)\s*=/.exec(html)?.[1];
	const start = entry.find((f) => /^start\..+\.js$/.test(f));
	check(
		handover !== undefined && start !== undefined && read(`_app/immutable/entry/${start}`).toString('utf8').includes(handover),
		`the start module does not read the global ${handover} that the entry page sets`
	);

	const scripts = inlineScripts(html);
	check(scripts.length === 1, `expected one inline script, found ${scripts.length}`);
	const hash = scripts.length ? scriptHash(scripts[0]) : '';
	const meta = /<meta http-equiv="content-security-policy" content="([^"]*)"/.exec(html);
	check(meta !== null, 'entry page carries no content-security policy');
	if (meta) {
		const scriptSrc = meta[1].split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src ')) ?? '';
		check(scriptSrc.split(' ').includes(hash), `policy in the page lacks the bootstrap hash ${hash}: ${scriptSrc}`);
		check(!meta[1].includes('unsafe-eval'), 'policy allows eval');
		check(meta[1] === policyFor(html), `policy in the page differs from the header rules: ${meta[1]}`);
	}
	const headers = read('_headers').toString('utf8');
	check(headers.includes(`/index.html\n  Content-Security-Policy: ${policyFor(html)}\n`), 'header rules do not carry the policy of the entry page');
	check(
		policyFor(html).startsWith("default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-hashes' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-"),
		`policy directives out of order: ${policyFor(html)}`
	);
}

if (failures.length) {
	console.error(`build check failed for ${out}:\n  - ${failures.join('\n  - ')}`);
	process.exit(1);
}
console.log(`build check passed for ${out}`);
