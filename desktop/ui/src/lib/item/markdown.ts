// Notes are Markdown, rendered with line breaks kept and tables allowed, then reduced to a
// short list of tags with no attribute but href and no link protocol but the web and mail.
// Nothing a note holds can run script or load anything.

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

/** The address a click on a rendered link should open in the browser, or null. */
export function linkFromClick(target: EventTarget | null): string | null {
	const el = target instanceof Element ? target.closest('a') : null;
	const href = el?.getAttribute('href');
	return href && /^(?:https?:|mailto:)/i.test(href) ? href : null;
}
