// The QR code of the two-factor set-up, read back by a real decoder (zbarimg, from
// scripts/setup): what the authenticator app scans must be exactly the link.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { encodeQr, qrSvg } from '$lib/qr';

const dir = mkdtempSync(join(tmpdir(), 'corvane-qr-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// The modules as a plain bitmap with the quiet zone a scanner needs.
function decode(text: string): string {
	const m = encodeQr(text);
	if (m === null) throw new Error('too long');
	const scale = 4;
	const margin = 4;
	const n = (m.size + margin * 2) * scale;
	const rows: string[] = [];
	for (let y = 0; y < n; y++) {
		const my = Math.floor(y / scale) - margin;
		let row = '';
		for (let x = 0; x < n; x++) {
			const mx = Math.floor(x / scale) - margin;
			row += my >= 0 && my < m.size && mx >= 0 && mx < m.size && m.modules[my][mx] ? '1' : '0';
		}
		rows.push(row);
	}
	const file = join(dir, `${Math.random().toString(36).slice(2)}.pbm`);
	writeFileSync(file, `P1\n${n} ${n}\n${rows.join('\n')}\n`);
	const out = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file], { stdio: ['ignore', 'pipe', 'ignore'] });
	return out.toString('utf8').replace(/\n$/, '');
}

describe('the QR code', () => {
	it.each([
		['a short text (version 1)', 'hello'],
		['the set-up link', 'otpauth://totp/Corvane:ann%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Corvane&algorithm=SHA1&digits=6&period=30'],
		['text that is not ASCII', 'otpauth://totp/Corvane:安妮?secret=JBSWY3DP'],
		// Past version 7 the code carries its version bits; past 9 the count takes 16 bits.
		['a long text (version 10 or more)', 'x'.repeat(300)]
	])('reads back %s exactly', (_what, text) => expect(decode(text)).toBe(text));

	it('grows with the text and draws a 200 px image with a margin of one module', () => {
		const small = encodeQr('hello')!;
		const large = encodeQr('x'.repeat(300))!;
		expect(small.size).toBe(21);
		expect(large.size).toBeGreaterThanOrEqual(57);
		const svg = qrSvg(small, 200, 1);
		expect(svg).toContain('width="200"');
		expect(svg).toContain('viewBox="0 0 23 23"');
		expect(encodeQr('x'.repeat(3000))).toBeNull();
	});
});
