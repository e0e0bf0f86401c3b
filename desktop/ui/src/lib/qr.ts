// A QR code of a text, as the set-up of two-factor authentication shows it: byte mode, error
// correction level M, the smallest version that holds the text, and the mask with the lowest
// penalty. Drawn as SVG with a quiet zone of one module.

// Error-correction codewords per block and number of blocks, level M, by version (index 0 unused).
const ECC_PER_BLOCK = [-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
const BLOCKS = [-1, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
// The two format bits of level M.
const LEVEL_M_BITS = 0;
const MAX_VERSION = 40;

function rawDataModules(version: number): number {
	let result = (16 * version + 128) * version + 64;
	if (version >= 2) {
		const align = Math.floor(version / 7) + 2;
		result -= (25 * align - 10) * align - 55;
		if (version >= 7) result -= 36;
	}
	return result;
}

function dataCodewords(version: number): number {
	return Math.floor(rawDataModules(version) / 8) - ECC_PER_BLOCK[version] * BLOCKS[version];
}

function gfMultiply(x: number, y: number): number {
	let z = 0;
	for (let i = 7; i >= 0; i--) {
		z = (z << 1) ^ ((z >>> 7) * 0x11d);
		z ^= ((y >>> i) & 1) * x;
	}
	return z & 0xff;
}

function rsDivisor(degree: number): number[] {
	const result = new Array<number>(degree).fill(0);
	result[degree - 1] = 1;
	let root = 1;
	for (let i = 0; i < degree; i++) {
		for (let j = 0; j < degree; j++) {
			result[j] = gfMultiply(result[j], root);
			if (j + 1 < degree) result[j] ^= result[j + 1];
		}
		root = gfMultiply(root, 0x02);
	}
	return result;
}

function rsRemainder(data: number[], divisor: number[]): number[] {
	const result = new Array<number>(divisor.length).fill(0);
	for (const b of data) {
		const factor = b ^ (result.shift() as number);
		result.push(0);
		divisor.forEach((coef, i) => (result[i] ^= gfMultiply(coef, factor)));
	}
	return result;
}

export interface QrMatrix {
	size: number;
	/** Rows of modules, true for dark. */
	modules: boolean[][];
}

/** The QR code of `text`; null when it is too long for any version. */
export function encodeQr(text: string): QrMatrix | null {
	const bytes = [...new TextEncoder().encode(text)];
	let version = 1;
	for (; version <= MAX_VERSION; version++) {
		const countBits = version < 10 ? 8 : 16;
		if (4 + countBits + bytes.length * 8 <= dataCodewords(version) * 8) break;
	}
	if (version > MAX_VERSION) return null;

	// The bit stream: mode, count, data, terminator, padding.
	const bits: number[] = [];
	const put = (value: number, length: number) => {
		for (let i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1);
	};
	const capacity = dataCodewords(version) * 8;
	put(0b0100, 4);
	put(bytes.length, version < 10 ? 8 : 16);
	for (const b of bytes) put(b, 8);
	put(0, Math.min(4, capacity - bits.length));
	put(0, (8 - (bits.length % 8)) % 8);
	for (let pad = 0xec; bits.length < capacity; pad ^= 0xec ^ 0x11) put(pad, 8);
	const data: number[] = [];
	for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));

	const codewords = interleave(data, version);
	const size = version * 4 + 17;
	const modules = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
	const fixed = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
	const setFixed = (x: number, y: number, dark: boolean) => {
		modules[y][x] = dark;
		fixed[y][x] = true;
	};
	drawFunctionPatterns(size, version, setFixed);
	drawCodewords(codewords, size, modules, fixed);

	let best: boolean[][] | null = null;
	let bestPenalty = Infinity;
	for (let mask = 0; mask < 8; mask++) {
		const candidate = modules.map((row) => [...row]);
		applyMask(candidate, fixed, mask);
		drawFormatBits(size, mask, (x, y, dark) => (candidate[y][x] = dark));
		const penalty = penaltyOf(candidate);
		if (penalty < bestPenalty) {
			bestPenalty = penalty;
			best = candidate;
		}
	}
	return { size, modules: best as boolean[][] };
}

function interleave(data: number[], version: number): number[] {
	const blocks = BLOCKS[version];
	const eccLength = ECC_PER_BLOCK[version];
	const raw = Math.floor(rawDataModules(version) / 8);
	const shortBlocks = blocks - (raw % blocks);
	const shortLength = Math.floor(raw / blocks);
	const divisor = rsDivisor(eccLength);
	const all: number[][] = [];
	for (let i = 0, k = 0; i < blocks; i++) {
		const dat = data.slice(k, k + shortLength - eccLength + (i < shortBlocks ? 0 : 1));
		k += dat.length;
		const ecc = rsRemainder(dat, divisor);
		if (i < shortBlocks) dat.push(0);
		all.push(dat.concat(ecc));
	}
	const result: number[] = [];
	for (let i = 0; i < all[0].length; i++) {
		all.forEach((block, j) => {
			// The padding byte of a short block is not sent.
			if (i !== shortLength - eccLength || j >= shortBlocks) result.push(block[i]);
		});
	}
	return result;
}

type Set = (x: number, y: number, dark: boolean) => void;

function alignmentPositions(version: number): number[] {
	if (version === 1) return [];
	const count = Math.floor(version / 7) + 2;
	const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
	const result = [6];
	for (let pos = version * 4 + 17 - 7; result.length < count; pos -= step) result.splice(1, 0, pos);
	return result;
}

function drawFunctionPatterns(size: number, version: number, set: Set): void {
	for (let i = 0; i < size; i++) {
		set(6, i, i % 2 === 0);
		set(i, 6, i % 2 === 0);
	}
	for (const [cx, cy] of [
		[3, 3],
		[size - 4, 3],
		[3, size - 4]
	]) {
		for (let dy = -4; dy <= 4; dy++) {
			for (let dx = -4; dx <= 4; dx++) {
				const dist = Math.max(Math.abs(dx), Math.abs(dy));
				const x = cx + dx;
				const y = cy + dy;
				if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, dist !== 2 && dist !== 4);
			}
		}
	}
	const align = alignmentPositions(version);
	const last = align.length - 1;
	align.forEach((ax, i) =>
		align.forEach((ay, j) => {
			if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return;
			for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
		})
	);
	// Reserved now, written for real with each mask.
	drawFormatBits(size, 0, set);
	if (version >= 7) {
		let rem = version;
		for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
		const bits = (version << 12) | rem;
		for (let i = 0; i < 18; i++) {
			const dark = ((bits >>> i) & 1) === 1;
			const a = size - 11 + (i % 3);
			const b = Math.floor(i / 3);
			set(a, b, dark);
			set(b, a, dark);
		}
	}
}

function drawFormatBits(size: number, mask: number, set: Set): void {
	const data = (LEVEL_M_BITS << 3) | mask;
	let rem = data;
	for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
	const bits = ((data << 10) | rem) ^ 0x5412;
	const bit = (i: number) => ((bits >>> i) & 1) === 1;
	for (let i = 0; i <= 5; i++) set(8, i, bit(i));
	set(8, 7, bit(6));
	set(8, 8, bit(7));
	set(7, 8, bit(8));
	for (let i = 9; i < 15; i++) set(14 - i, 8, bit(i));
	for (let i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i));
	for (let i = 8; i < 15; i++) set(8, size - 15 + i, bit(i));
	set(8, size - 8, true);
}

function drawCodewords(data: number[], size: number, modules: boolean[][], fixed: boolean[][]): void {
	let i = 0;
	for (let right = size - 1; right >= 1; right -= 2) {
		if (right === 6) right = 5;
		for (let vert = 0; vert < size; vert++) {
			for (let j = 0; j < 2; j++) {
				const x = right - j;
				const upward = ((right + 1) & 2) === 0;
				const y = upward ? size - 1 - vert : vert;
				if (!fixed[y][x] && i < data.length * 8) {
					modules[y][x] = ((data[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
					i++;
				}
			}
		}
	}
}

const MASKS: ((x: number, y: number) => boolean)[] = [
	(x, y) => (x + y) % 2 === 0,
	(_x, y) => y % 2 === 0,
	(x) => x % 3 === 0,
	(x, y) => (x + y) % 3 === 0,
	(x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
	(x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
	(x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
	(x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0
];

function applyMask(modules: boolean[][], fixed: boolean[][], mask: number): void {
	const invert = MASKS[mask];
	modules.forEach((row, y) => row.forEach((dark, x) => !fixed[y][x] && invert(x, y) && (row[x] = !dark)));
}

function penaltyOf(m: boolean[][]): number {
	const size = m.length;
	let penalty = 0;
	const lines: boolean[][] = [...m, ...m[0].map((_, x) => m.map((row) => row[x]))];
	for (const line of lines) {
		let run = 1;
		for (let i = 1; i <= size; i++) {
			if (i < size && line[i] === line[i - 1]) run++;
			else {
				if (run >= 5) penalty += run - 2;
				run = 1;
			}
		}
		// A finder-like run with four light modules on one side.
		const text = line.map((d) => (d ? '1' : '0')).join('');
		for (const pattern of ['00001011101', '10111010000']) {
			for (let at = text.indexOf(pattern); at !== -1; at = text.indexOf(pattern, at + 1)) penalty += 40;
		}
	}
	for (let y = 0; y + 1 < size; y++) {
		for (let x = 0; x + 1 < size; x++) {
			const c = m[y][x];
			if (c === m[y][x + 1] && c === m[y + 1][x] && c === m[y + 1][x + 1]) penalty += 3;
		}
	}
	const dark = m.reduce((n, row) => n + row.filter(Boolean).length, 0);
	const total = size * size;
	penalty += (Math.ceil(Math.abs(dark * 20 - total * 10) / total) - 1) * 10;
	return penalty;
}

/** The code as an SVG document: one path of dark modules, `margin` light modules around it. */
export function qrSvg(matrix: QrMatrix, widthPx: number, margin = 1): string {
	const extent = matrix.size + margin * 2;
	let path = '';
	matrix.modules.forEach((row, y) => row.forEach((dark, x) => dark && (path += `M${x + margin},${y + margin}h1v1h-1z`)));
	return (
		`<svg xmlns="http://www.w3.org/2000/svg" width="${widthPx}" height="${widthPx}" viewBox="0 0 ${extent} ${extent}" shape-rendering="crispEdges">` +
		`<rect width="${extent}" height="${extent}" fill="#fff"/><path d="${path}" fill="#000"/></svg>`
	);
}
