// A secure note of about 1 MB as a person pastes it: many lines of prose with some Markdown
// marks and a long unbroken run, and the summary the list holds for it.
import type { ItemSummary, VaultItem } from '$lib/commands';

export function largeNote(bytes = 1_000_000): string {
	const lines: string[] = [];
	let size = 0;
	for (let i = 0; size < bytes; i++) {
		const line =
			i % 50 === 0
				? 'x'.repeat(4000)
				: `${i % 7 === 0 ? '- ' : ''}Line ${i}: the *key* for locker ${i % 97} is under **mat** ${i % 13}, see https://example.com/${i} <b>`;
		lines.push(line);
		size += line.length + 1;
	}
	return lines.join('\n');
}

export function noteItem(notes: string): { summary: ItemSummary; item: VaultItem } {
	const at = '2026-01-05T00:00:00Z';
	return {
		summary: {
			id: 'note',
			name: 'Pasted note',
			subtitle: '',
			item_type: 'Secure Note',
			favorite: false,
			folder_id: null,
			tags: [],
			website: null,
			created_at: at,
			updated_at: at
		},
		item: {
			id: 'note',
			name: 'Pasted note',
			item_type: 'secure_note',
			favorite: false,
			folder_id: null,
			notes,
			tags: [],
			sections: [],
			created_at: at,
			updated_at: at,
			history: []
		}
	};
}
