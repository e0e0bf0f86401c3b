// Opening an item whose secure note is about 1 MB, as pasted: the detail reads it and lays it
// out. Target: under 200 ms. Beside it, the longest note still rendered as Markdown.
import { bench, describe } from 'vitest';
import * as ipc from './mock_ipc';
import ItemDetail from '$lib/components/item/ItemDetail.svelte';
import { MARKDOWN_MAX_CHARS } from '$lib/item/markdown';
import { largeNote, noteItem } from './large_note';
import { close, find, show, until } from './screen';

async function open(notes: string, shown: string): Promise<void> {
	const { summary, item } = noteItem(notes);
	ipc.reset({ get_item: () => item, get_favicon: () => null });
	show(ItemDetail, { summary });
	await until(() => find(shown));
	close();
}

describe('item detail', () => {
	const megabyte = largeNote(1_000_000);
	const longestRendered = largeNote(MARKDOWN_MAX_CHARS).slice(0, MARKDOWN_MAX_CHARS);
	bench('open an item with a 1 MB note', () => open(megabyte, '[data-plain-notes]'));
	bench('open an item with the longest note rendered as Markdown', () => open(longestRendered, '.notes:not([data-plain-notes])'));
});
