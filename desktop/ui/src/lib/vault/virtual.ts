// The arithmetic of the virtual item list: rows have one of two fixed heights, and only the
// rows in view plus a few either side are rendered.

export const ITEM_ROW_HEIGHT = 56;
export const HEADER_ROW_HEIGHT = 36;
export const OVERSCAN = 5;

export interface Layout {
	/** The top of every row, and the total height as the last entry. */
	offsets: number[];
}

export function layout(kinds: ('header' | 'item')[]): Layout {
	const offsets = new Array<number>(kinds.length + 1);
	let y = 0;
	for (let i = 0; i < kinds.length; i++) {
		offsets[i] = y;
		y += kinds[i] === 'header' ? HEADER_ROW_HEIGHT : ITEM_ROW_HEIGHT;
	}
	offsets[kinds.length] = y;
	return { offsets };
}

export function totalHeight(l: Layout): number {
	return l.offsets[l.offsets.length - 1];
}

/** The first row whose bottom lies below `y`. */
function rowAt(l: Layout, y: number): number {
	const rows = l.offsets.length - 1;
	let lo = 0;
	let hi = rows - 1;
	while (lo < hi) {
		const mid = (lo + hi + 1) >> 1;
		if (l.offsets[mid] <= y) lo = mid;
		else hi = mid - 1;
	}
	return Math.max(0, lo);
}

/** The rows to render, [start, end), for a viewport at `scrollTop` of `height` pixels. */
export function visibleRange(l: Layout, scrollTop: number, height: number, overscan = OVERSCAN): [number, number] {
	const rows = l.offsets.length - 1;
	if (rows <= 0) return [0, 0];
	const first = rowAt(l, Math.max(0, scrollTop));
	const last = rowAt(l, Math.max(0, scrollTop + Math.max(0, height) - 1));
	return [Math.max(0, first - overscan), Math.min(rows, last + 1 + overscan)];
}

/** The scroll position that brings a row into view, or null when it is already in view. */
export function scrollToRow(l: Layout, row: number, scrollTop: number, height: number): number | null {
	const top = l.offsets[row];
	const bottom = l.offsets[row + 1];
	if (top === undefined || bottom === undefined) return null;
	if (top < scrollTop) return top;
	if (bottom > scrollTop + height) return bottom - height;
	return null;
}
