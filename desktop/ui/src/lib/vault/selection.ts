// The list's selection: a click selects one item and shows it; Shift selects the range from
// the anchor; Cmd or Ctrl (or selection mode) toggles. The keyboard moves the focus and, with
// Shift, extends the range. All of it works on the ids in display order.

export interface SelectionState {
	ids: string[];
	anchor: string | null;
	focus: string | null;
	/** Toggling by plain click, as with Cmd or Ctrl held. */
	mode: boolean;
}

export const emptySelection: SelectionState = { ids: [], anchor: null, focus: null, mode: false };

function range(order: string[], from: string | null, to: string): string[] {
	const b = order.indexOf(to);
	const a = from === null ? -1 : order.indexOf(from);
	if (b < 0) return [];
	if (a < 0) return [to];
	const [lo, hi] = a <= b ? [a, b] : [b, a];
	return order.slice(lo, hi + 1);
}

export function click(state: SelectionState, order: string[], id: string, keys: { shift?: boolean; toggle?: boolean } = {}): SelectionState {
	if (keys.shift && state.anchor !== null) {
		return { ...state, ids: range(order, state.anchor, id), focus: id };
	}
	if (keys.toggle || state.mode) {
		const ids = state.ids.includes(id) ? state.ids.filter((x) => x !== id) : [...state.ids, id];
		return { ...state, ids, anchor: id, focus: id };
	}
	return { ...state, ids: [id], anchor: id, focus: id };
}

export function selectAll(state: SelectionState, order: string[]): SelectionState {
	return { ...state, ids: [...order], anchor: state.anchor ?? order[0] ?? null, focus: state.focus ?? order[0] ?? null };
}

/** Escape: leaves selection mode; a selection of several items is dropped. */
export function leaveMode(state: SelectionState): SelectionState {
	return { ...state, mode: false, ids: state.ids.length === 1 ? state.ids : [] };
}

export type Move = 'up' | 'down' | 'home' | 'end';

export function move(state: SelectionState, order: string[], where: Move, shift = false): SelectionState {
	if (order.length === 0) return state;
	const at = state.focus === null ? -1 : order.indexOf(state.focus);
	let next: number;
	switch (where) {
		case 'up':
			next = at < 0 ? order.length - 1 : Math.max(0, at - 1);
			break;
		case 'down':
			next = at < 0 ? 0 : Math.min(order.length - 1, at + 1);
			break;
		case 'home':
			next = 0;
			break;
		case 'end':
			next = order.length - 1;
			break;
	}
	const id = order[next];
	if (shift) return { ...state, ids: range(order, state.anchor ?? state.focus ?? id, id), anchor: state.anchor ?? state.focus ?? id, focus: id };
	return { ...state, ids: [id], anchor: id, focus: id };
}

/** Items that left the list leave the selection. */
export function prune(state: SelectionState, order: string[]): SelectionState {
	const present = new Set(order);
	const ids = state.ids.filter((id) => present.has(id));
	const anchor = state.anchor !== null && present.has(state.anchor) ? state.anchor : null;
	const focus = state.focus !== null && present.has(state.focus) ? state.focus : null;
	if (ids.length === state.ids.length && anchor === state.anchor && focus === state.focus) return state;
	return { ...state, ids, anchor, focus };
}

/** The one item whose detail is shown, when exactly one is selected outside selection mode. */
export function shownItem(state: SelectionState): string | null {
	return !state.mode && state.ids.length === 1 ? state.ids[0] : null;
}

/** Whether the detail pane shows the bulk state instead of an item. */
export function isMulti(state: SelectionState): boolean {
	return state.mode || state.ids.length > 1;
}
