// Prints the interface's benchmark figures beside their targets, from the JSON report that
// `vitest bench --outputJson` writes. Usage: node scripts/bench_report.mjs <report.json>
import { readFileSync } from 'node:fs';

const TARGETS = {
	'per keystroke': { label: 'filter 10,000 items per keystroke', targetMs: 16 },
	'open an item with a 1 MB note': { label: 'open an item with a 1 MB note', targetMs: 200 }
};

const report = JSON.parse(readFileSync(process.argv[2], 'utf8'));
let missed = false;
for (const file of report.files ?? []) {
	for (const group of file.groups ?? []) {
		for (const b of group.benchmarks ?? []) {
			const target = TARGETS[b.name];
			const figures = `mean ${b.mean.toFixed(2)} ms, p99 ${b.p99.toFixed(2)} ms, max ${b.max.toFixed(2)} ms (${b.sampleCount} runs)`;
			if (target) {
				const ok = b.mean < target.targetMs;
				missed ||= !ok;
				console.log(`${target.label}: ${figures}; target under ${target.targetMs} ms${ok ? '' : ' — MISSED'}`);
			} else {
				console.log(`${b.name}: ${figures}`);
			}
		}
	}
}
process.exit(missed ? 1 : 0);
