// Notes are Markdown, rendered with line breaks kept and tables allowed, then reduced to a
// short list of tags with no attribute but href and no link protocol but the web and mail.
// Nothing a note holds can run script or load anything. A note too long to render at once is
// shown as its plain text.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

export const ALLOWED_TAGS = [
	'p', 'br', 'strong', 'em', 'del', 'code', 'pre', 'a', 'ul', 'ol', 'li', 'blockquote',
	'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'table', 'thead', 'tbody', 'tr', 'th', 'td'
];

const marked = new Marked({ gfm: true, breaks: true, async: false });

let purifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizer(): ReturnType<typeof DOMPurify> {
	if (purifier === null) purifier = DOMPurify(window);
	return purifier;
}

export function renderNotes(markdown: string): string {
	const html = marked.parse(markdown ?? '') as string;
	return sanitizer().sanitize(html, {
		ALLOWED_TAGS,
		ALLOWED_ATTR: ['href'],
		ALLOW_DATA_ATTR: false,
		ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i
	});
}

/**
 * The longest note rendered as Markdown. Rendering and sanitising take time that grows with the
 * text (and worse than linearly for some texts), all on the window's one thread; a longer note
 * is shown as plain text, which the page lays out at once whatever its size.
 */
export const MARKDOWN_MAX_CHARS = 10_000;

/** How the detail shows a note: rendered Markdown, or the plain text of a very long one. */
export function notesView(notes: string): { html: string } | { text: string } {
	return notes.length > MARKDOWN_MAX_CHARS ? { text: notes } : { html: renderNotes(notes) };
}

/** The address a click on a rendered link should open in the browser, or null. */
export function linkFromClick(target: EventTarget | null): string | null {
	const el = target instanceof Element ? target.closest('a') : null;
	const href = el?.getAttribute('href');
	return href && /^(?:https?:|mailto:)/i.test(href) ? href : null;
}
