// Stored texts (names, field values, notes) as the screen shows them. A text can hold what
// was pasted into it on any device: a right-to-left override would read "evil.exe" as
// "exe.live" and reverse what follows it, and control characters would be invisible. On
// screen the direction controls are dropped and the control characters drawn as visible
// symbols; the stored text is never changed. Elements that show such a text also isolate it
// (dir="auto"), so that its direction cannot spill into what comes after it.

// Embeddings, overrides and isolates (the marks LRM, RLM and ALM only steer neutral
// characters and stay).
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
// C0 controls, DEL and C1 controls.
const CONTROLS = /[\u0000-\u001F\u007F-\u009F]/g;
const LINE_CONTROLS = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F]/g;
// Letters of the scripts written right to left.
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;

function visible(char: string): string {
	const code = char.charCodeAt(0);
	if (code < 0x20) return String.fromCharCode(0x2400 + code); // the Control Pictures block
	if (code === 0x7f) return '\u2421';
	return '\uFFFD';
}

/**
 * The text without direction controls, its control characters drawn visibly; with `lines`
 * (notes and other multi-line values) line breaks and tabs stay as they are.
 */
export function shownText(text: string | null | undefined, lines = false): string {
	if (!text) return '';
	return text.replace(DIRECTION_CONTROLS, '').replace(lines ? LINE_CONTROLS : CONTROLS, visible);
}

/**
 * `shownText` for a text put into a sentence (its line breaks kept, as a message may have
 * them): a text in a right-to-left script is also isolated (U+2068 … U+2069), so that it
 * cannot move the sentence's words around it.
 */
export function shownInSentence(text: string): string {
	const shown = shownText(text, true);
	return RIGHT_TO_LEFT.test(shown) ? `\u2068${shown}\u2069` : shown;
}
