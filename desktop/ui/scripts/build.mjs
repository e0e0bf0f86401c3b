// Builds the interface into one folder of static assets for the desktop program to embed:
// the SvelteKit single-page build, the Inter font files under their fixed names with the
// font's notice, and the header rules with the content-security policy of every page.
//
// Output folder: $CORVANE_UI_OUT, else build/.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { policyFor } from './csp.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.resolve(root, process.env.CORVANE_UI_OUT ?? 'build');

const vite = path.join(root, 'node_modules', 'vite', 'bin', 'vite.js');
const result = spawnSync(process.execPath, [vite, 'build', '--logLevel', 'warn'], {
	cwd: root,
	stdio: 'inherit',
	env: { ...process.env, CORVANE_UI_OUT: out, CORVANE_UI_BUILD_TIME: process.env.CORVANE_UI_BUILD_TIME ?? Date.now().toString() }
});
if (result.status !== 0) process.exit(result.status ?? 1);

const fontDir = path.join(root, 'node_modules', '@fontsource', 'inter');
const weights = [
	['400', 'Regular'],
	['500', 'Medium'],
	['600', 'SemiBold'],
	['700', 'Bold']
];
mkdirSync(path.join(out, 'fonts'), { recursive: true });
for (const [weight, name] of weights) {
	copyFileSync(path.join(fontDir, 'files', `inter-latin-${weight}-normal.woff2`), path.join(out, 'fonts', `Inter-${name}.woff2`));
}
const fontVersion = JSON.parse(readFileSync(path.join(fontDir, 'package.json'), 'utf8')).version;
writeFileSync(
	path.join(out, 'fonts', 'README.md'),
	`# Inter\n\nThe Inter typeface (Latin subset, weights 400, 500, 600 and 700) as packaged by\n` +
		`@fontsource/inter ${fontVersion}, renamed to Inter-Regular, Inter-Medium, Inter-SemiBold and\n` +
		`Inter-Bold. It is used under the SIL Open Font License 1.1, reproduced below.\n\n` +
		'```\n' +
		readFileSync(path.join(fontDir, 'LICENSE'), 'utf8').trimEnd() +
		'\n```\n'
);

// SvelteKit writes the policy into the entry page in an order of its own; the page states it
// in the same directive order as the header rules, so both read alike.
const built = readFileSync(path.join(out, 'index.html'), 'utf8');
const metaPolicy = /(<meta http-equiv="content-security-policy" content=")([^"]*)(")/;
if (!metaPolicy.test(built)) {
	console.error('the entry page carries no content-security policy');
	process.exit(1);
}
const index = built.replace(metaPolicy, (_m, head, _policy, tail) => head + policyFor(built) + tail);
writeFileSync(path.join(out, 'index.html'), index);
writeFileSync(
	path.join(out, '_headers'),
	`/*\n  Content-Security-Policy: ${policyFor(null)}\n/index.html\n  Content-Security-Policy: ${policyFor(index)}\n`
);
