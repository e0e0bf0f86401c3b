// The type check cannot read Svelte components, so the command calls live in TypeScript modules,
// where `invoke` is checked against the command map; a component that imports `invoke`,
// `invokeBackground` or `invokeRaw` fails here.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const offenders = [];
function walk(dir) {
	for (const entry of readdirSync(dir, { withFileTypes: true })) {
		const file = path.join(dir, entry.name);
		if (entry.isDirectory()) walk(file);
		else if (entry.name.endsWith('.svelte')) {
			const text = readFileSync(file, 'utf8');
			for (const m of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]\$lib\/ipc['"]/g)) {
				const names = m[1].split(',').map((n) => n.trim().replace(/^type\s+/, '').split(/\s+as\s+/)[0]);
				if (['invoke', 'invokeBackground', 'invokeRaw'].some((n) => names.includes(n))) offenders.push(path.relative(root, file));
			}
		}
	}
}
walk(path.join(root, 'src'));
if (offenders.length) {
	console.error(`components call commands directly (move the call into a TypeScript module):\n  ${offenders.join('\n  ')}`);
	process.exit(1);
}
