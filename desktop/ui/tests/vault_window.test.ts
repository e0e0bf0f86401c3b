import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import type { ItemSummary, VaultItem } from '$lib/commands';
import { locale } from '$lib/i18n';
import { notices } from '$lib/notices';
import { dropKeptEditor, editorKept } from '$lib/item/kept_draft';
import { app } from '$lib/stores/app';
import { WINDOW_SYNC_EVENT } from '$lib/window_sync';
import { patchWindow, vaultWindow } from '$lib/vault/window';
import VaultPage from '../src/routes/+page.svelte';
import { largeNote, noteItem } from './large_note';

const summaries: ItemSummary[] = [
	{ id: 'gh', name: 'GitHub', subtitle: 'ann', item_type: 'Login', favorite: true, folder_id: 'w', tags: ['dev'], website: 'github.com', created_at: '2026-01-01T00:00:00Z', updated_at: new Date().toISOString() },
	{ id: 'bk', name: '招商银行', subtitle: '4821', item_type: 'Credit Card', favorite: false, folder_id: null, tags: [], website: null, created_at: '2026-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z' }
];

function full(id: string): VaultItem {
	return {
		id,
		name: id === 'gh' ? 'GitHub' : '招商银行',
		item_type: id === 'gh' ? 'login' : 'credit_card',
		favorite: false,
		folder_id: null,
		notes: 'See <script>alert(1)</script>[docs](https://docs.example)',
		tags: [],
		sections: [{ id: 's', label: '', fields: [{ id: 'u', label: 'Username', field_type: 'text', value: 'ann', hidden: false }, { id: 'p', label: 'Password', field_type: 'password', value: 'pw-secret', hidden: true }] }],
		passkey_data: null,
		created_at: '2026-01-01T00:00:00Z',
		updated_at: '2026-01-02T00:00:00Z',
		history: []
	};
}

let component: ReturnType<typeof mount> | null = null;

function q<T extends Element = HTMLElement>(selector: string): T | null {
	return document.querySelector<T>(selector);
}

async function until(check: () => void) {
	await vi.waitFor(() => {
		flushSync();
		check();
	});
}

async function openVault(items: ItemSummary[] = summaries) {
	ipc.reset({
		get_app_status: () => 'unlocked',
		get_account_email: () => 'ann@example.com',
		get_vault_snapshot: () => ({ items, folders: [{ id: 'w', name: 'Work', parent_id: null }] }),
		get_pending_crash_report: () => null,
		'shell:deep_link_current': () => null,
		record_frontend_event: () => null,
		get_setting: () => null,
		get_item: ({ id }) => full(id),
		set_unsaved_editor: () => null,
		get_favicon: () => null
	});
	component = mount(VaultPage, { target: document.body });
	await until(() => expect(q('[data-view="unlocked"]')).not.toBeNull());
}

function type(input: HTMLInputElement, value: string) {
	input.value = value;
	input.dispatchEvent(new Event('input', { bubbles: true }));
	flushSync();
}

function button(text: string, within: ParentNode = document): HTMLButtonElement {
	const found = [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
	if (!found) throw new Error(`no button "${text}"`);
	return found as HTMLButtonElement;
}

beforeEach(() => {
	document.body.innerHTML = '';
	locale.set('en');
	notices.set([]);
});

afterEach(() => {
	if (component) unmount(component);
	component = null;
	patchWindow({ editor: null, picker: false, quickSearch: false, collection: null });
	app.applyLocked();
	dropKeptEditor();
});

describe('the vault window', () => {
	it('filters the list as the user types, by pinyin too, and shows the empty search', async () => {
		await openVault();
		const rows = () => [...document.querySelectorAll('[data-item-id]')].map((r) => r.getAttribute('data-item-id'));
		await until(() => expect(rows()).toEqual(['gh', 'bk']));
		const filter = q<HTMLInputElement>('#vault-filter')!;
		expect(filter.placeholder).toBe('Filter All Items…');
		type(filter, 'zsyh');
		await until(() => expect(rows()).toEqual(['bk']));
		expect(q('[data-view="titlebar"]')!.textContent).toContain('1 result');
		expect(q('[data-view="titlebar"]')!.textContent).not.toContain('1 results');
		type(filter, 'nothing here');
		await until(() => expect(q('[data-view="empty-no_match"]')?.textContent).toContain('No items match "nothing here"'));
		button('Clear Search').click();
		await until(() => expect(rows()).toEqual(['gh', 'bk']));
	});

	it('finds an item by a part of its website as the user types into the filter', async () => {
		const bank: ItemSummary = { ...summaries[0], id: 'bank', name: 'Bank', subtitle: 'ann', website: 'bank.example.com', favorite: false };
		await openVault([...summaries, bank]);
		const rows = () => [...document.querySelectorAll('[data-item-id]')].map((r) => r.getAttribute('data-item-id'));
		await until(() => expect(rows()).toContain('bank'));
		type(q<HTMLInputElement>('#vault-filter')!, 'example');
		await until(() => expect(rows()).toEqual(['bank']));
	});

	it('keeps the Edit button where it was when the version history appears after the first edit', async () => {
		await openVault();
		q<HTMLElement>('[data-item-id="gh"]')!.click();
		await until(() => expect(q('[data-view="item-detail"] footer')).not.toBeNull());
		const detail = q('[data-view="item-detail"]')!;
		const edit = () => button('Edit', detail);
		// Everything that can appear later (the history, the attachments) comes after the buttons.
		const after = (selector: string) => {
			const later = detail.querySelector(selector);
			return later === null || (edit().compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
		};
		expect(q('[data-view="version-history"]')).toBeNull();
		const edited = { ...full('gh'), history: [{ data: JSON.stringify({ ...full('gh'), name: 'GitHub old', history: [] }), timestamp: '2026-01-01T12:00:00Z' }] };
		const buttonBefore = edit();
		ipc.handle('save_item', () => null);
		edit().click();
		await until(() => expect(q<HTMLInputElement>('[data-view="item-editor"] input')?.value).toBe('GitHub'));
		ipc.handle('get_item', () => edited);
		type(q<HTMLInputElement>('[data-view="item-editor"] input')!, 'GitHub');
		button('Save', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="version-history"]')).not.toBeNull());
		expect(edit()).toBe(buttonBefore);
		expect(after('[data-view="version-history"]')).toBe(true);
		expect(after('[data-view="attachments"]')).toBe(true);
	});

	it('shows the selected item with its fields masked and its notes reduced to safe HTML', async () => {
		await openVault();
		await until(() => expect(q('[data-item-id="gh"]')).not.toBeNull());
		q<HTMLElement>('[data-item-id="gh"]')!.click();
		await until(() => expect(q('[data-view="item-detail"]')?.textContent).toContain('ann'));
		const detail = q('[data-view="item-detail"]')!;
		expect(detail.textContent).not.toContain('pw-secret');
		expect(detail.querySelector('.notes')!.innerHTML).not.toContain('script');
		expect(detail.querySelector('.notes a')!.getAttribute('href')).toBe('https://docs.example');
		// A link in a note goes to the browser through the shell.
		ipc.handle('shell:open_url', () => null);
		(detail.querySelector('.notes a') as HTMLElement).click();
		await until(() => expect(ipc.callsOf('shell:open_url')).toEqual([{ url: 'https://docs.example' }]));
	});

	it('shows an empty password as empty, and stored field labels in the language of the editor', async () => {
		locale.set('zh');
		await openVault();
		const emptied = (id: string): VaultItem => {
			const item = full(id);
			item.sections[0].fields[1].value = '';
			return item;
		};
		ipc.handle('get_item', ({ id }) => emptied(id));
		ipc.handle('save_item', () => null);
		await until(() => expect(q('[data-item-id="gh"]')).not.toBeNull());
		q<HTMLElement>('[data-item-id="gh"]')!.click();
		await until(() => expect(q('[data-field-id="p"]')).not.toBeNull());
		expect(q('[data-field-id="p"]')!.textContent).not.toContain('•');

		q<HTMLElement>('[data-view="item-detail"] footer button')!.click();
		await until(() => expect(q('[data-view="item-editor"] input.label')).not.toBeNull());
		const labels = () => [...document.querySelectorAll<HTMLInputElement>('[data-view="item-editor"] input.label')].map((i) => i.value);
		expect(labels()).toEqual(['用户名', '密码']);
		// Saved as stored: the shown text is the interface's, not the item's.
		q<HTMLFormElement>('[data-view="item-editor"] form')!.requestSubmit();
		await until(() => expect(ipc.callsOf('save_item')).toHaveLength(1));
		const saved = ipc.callsOf('save_item')[0].item as VaultItem;
		expect(saved.sections[0].fields.map((f) => f.label)).toEqual(['Username', 'Password']);
	});

	it('shows a notice, not a blank window, when a command of an unbuilt backend fails', async () => {
		await openVault();
		ipc.handle('get_item', () => Promise.reject('Command get_item not found'));
		await until(() => expect(q('[data-item-id="bk"]')).not.toBeNull());
		q<HTMLElement>('[data-item-id="bk"]')!.click();
		await until(() => expect(q('[data-view="item-detail"]')?.textContent).toContain('Failed to load item'));
		expect(q('[data-view="unlocked"]')).not.toBeNull();
	});

	it('offers the first item to add in an empty vault', async () => {
		await openVault([]);
		await until(() => expect(q('[data-view="empty-empty_vault"]')?.textContent).toContain('Add Your First Item'));
		button('New Item').click();
		await until(() => expect(q('[data-view="type-picker"]')?.textContent).toContain('Wi-Fi Password'));
	});

	it('selects a range with Shift and offers the bulk actions', async () => {
		await openVault();
		await until(() => expect(q('[data-item-id="bk"]')).not.toBeNull());
		q<HTMLElement>('[data-item-id="gh"]')!.click();
		q<HTMLElement>('[data-item-id="bk"]')!.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
		await until(() => expect(q('[data-view="empty-selection"]')?.textContent).toContain('2 selected'));
		expect(get(vaultWindow).selection.ids).toEqual(['gh', 'bk']);
	});
});

describe('the editor', () => {
	async function openEditor() {
		await openVault();
		await until(() => expect(q('[data-item-id="gh"]')).not.toBeNull());
		patchWindow({ editor: { mode: 'edit', id: 'gh' } });
		await until(() => expect(q<HTMLInputElement>('[data-view="item-editor"] input')?.value).toBe('GitHub'));
		return q<HTMLInputElement>('[data-view="item-editor"] input')!;
	}

	async function openEditorAgain() {
		patchWindow({ editor: { mode: 'edit', id: 'gh' } });
		await until(() => expect(q<HTMLInputElement>('[data-view="item-editor"] input')?.value).toBe('GitHub'));
	}

	it('marks the window dirty while the draft differs and asks before discarding it', async () => {
		const name = await openEditor();
		type(name, 'GitHub work');
		await until(() => expect(ipc.callsOf('set_unsaved_editor').at(-1)).toEqual({ dirty: true }));
		type(name, 'GitHub');
		await until(() => expect(ipc.callsOf('set_unsaved_editor').at(-1)).toEqual({ dirty: false }));
		type(name, 'Changed');
		button('Cancel', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="confirm"]')?.textContent).toContain('Discard changes?'));
		button('Keep Editing', q('[data-view="confirm"]')!).click();
		await until(() => expect(q('[data-view="confirm"]')).toBeNull());
		expect(q('[data-view="item-editor"]')).not.toBeNull();
		button('Cancel', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="confirm"]')).not.toBeNull());
		button('Discard', q('[data-view="confirm"]')!).click();
		await until(() => expect(q('[data-view="item-editor"]')).toBeNull());
		expect(ipc.callsOf('set_unsaved_editor').at(-1)).toEqual({ dirty: false });
		expect(ipc.callsOf('save_item')).toEqual([]);
	});

	it('saves with Ctrl+S or Cmd+S wherever the focus is, and not while a question is open', async () => {
		const name = await openEditor();
		ipc.handle('save_item', () => null);
		type(name, 'GitHub work');
		const press = (init: KeyboardEventInit, target: EventTarget = name) => {
			target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
			flushSync();
		};
		// Other keys with Ctrl, and S with Shift or Alt, are not the save.
		for (const init of [{ key: 'd', ctrlKey: true }, { key: 's', ctrlKey: true, shiftKey: true }, { key: 's', ctrlKey: true, altKey: true }, { key: 's' }]) press(init);
		// A question on top: Ctrl+S does not save past it.
		button('Cancel', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="confirm"]')).not.toBeNull());
		press({ key: 's', ctrlKey: true }, document.body);
		expect(ipc.callsOf('save_item')).toEqual([]);
		button('Keep Editing', q('[data-view="confirm"]')!).click();
		await until(() => expect(q('[data-view="confirm"]')).toBeNull());
		press({ key: 'S', ctrlKey: true }, document.body);
		await until(() => expect(ipc.callsOf('save_item')).toHaveLength(1));
		expect((ipc.callsOf('save_item')[0].item as VaultItem).name).toBe('GitHub work');
		await until(() => expect(q('[data-view="item-editor"]')).toBeNull());

		await openEditorAgain();
		press({ key: 's', metaKey: true }, q('[data-view="item-editor"] input')!);
		await until(() => expect(ipc.callsOf('save_item')).toHaveLength(2));
	});

	it('closes an unchanged editor without asking', async () => {
		await openEditor();
		button('Cancel', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="item-editor"]')).toBeNull());
		expect(q('[data-view="confirm"]')).toBeNull();
	});

	it('asks before a new kind replaces fields the user filled in', async () => {
		await openVault();
		patchWindow({ editor: { mode: 'new', kind: 'login', folderId: null } });
		await until(() => expect(q('[data-view="item-editor"]')).not.toBeNull());
		const kind = q<HTMLSelectElement>('[data-view="item-editor"] select')!;
		kind.value = 'password';
		kind.dispatchEvent(new Event('change', { bubbles: true }));
		await until(() => expect(q('[data-view="item-editor"]')!.querySelectorAll('[aria-label^="Value of field"]')).toHaveLength(1));
		expect(q('[data-view="confirm"]')).toBeNull();
		type(q<HTMLInputElement>('[aria-label="Value of field 1"]')!, 'typed');
		kind.value = 'login';
		kind.dispatchEvent(new Event('change', { bubbles: true }));
		await until(() => expect(q('[data-view="confirm"]')?.textContent).toContain('Replace the fields?'));
		button('Keep Current Type', q('[data-view="confirm"]')!).click();
		await until(() => expect(q<HTMLInputElement>('[aria-label="Value of field 1"]')?.value).toBe('typed'));
	});

	it('shows the stale-item warning instead of overwriting a change made elsewhere', async () => {
		const name = await openEditor();
		ipc.handle('save_item', () => Promise.reject({ code: 'sync_conflict', message: 'Sync conflict: item gh' }));
		type(name, 'Mine');
		button('Save', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q('[data-view="item-editor"] [role="alert"]')?.textContent).toContain('This item was changed elsewhere'));
		expect(ipc.callsOf('save_item')[0].expectedUpdatedAt).toBe('2026-01-02T00:00:00Z');
		button('Reload Latest', q('[data-view="item-editor"]')!).click();
		await until(() => expect(q<HTMLInputElement>('[data-view="item-editor"] input')?.value).toBe('GitHub'));
	});

	it('uses a generated password only when the field was not changed meanwhile', async () => {
		await openEditor();
		const held = ipc.deferred();
		ipc.handle('generate_password', () => held.promise);
		q<HTMLButtonElement>('[data-view="item-editor"] [aria-label="Generate password"]')!.click();
		const value = q<HTMLInputElement>('[aria-label="Value of field 2"]')!;
		type(value, 'typed meanwhile');
		held.resolve({ password: 'Generated-Password-20', score: 4, crack_time: 'centuries' });
		await until(() => expect(ipc.callsOf('generate_password')).toEqual([{ req: { length: 20, uppercase: true, lowercase: true, digits: true, symbols: true } }]));
		await Promise.resolve();
		flushSync();
		expect(value.value).toBe('typed meanwhile');
	});

	describe('with a note of a megabyte', () => {
		const megabyte = largeNote(1_000_000);
		const notesArea = () => q<HTMLTextAreaElement>('[data-view="item-editor"] textarea[data-notes]')!;
		const valueOf = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!;

		// Counts what the editor reads of the textarea: each read copies the whole text.
		function countReads(area: HTMLTextAreaElement): { reads: number } {
			const counter = { reads: 0 };
			Object.defineProperty(area, 'value', {
				configurable: true,
				get() {
					counter.reads += 1;
					return valueOf.get!.call(this);
				},
				set(v: string) {
					valueOf.set!.call(this, v);
				}
			});
			return counter;
		}

		// The longest text any JSON.stringify call made since the spy was set.
		const longestStringified = (spy: { mock: { results: { value: unknown }[] } }) =>
			Math.max(0, ...spy.mock.results.map((r) => (typeof r.value === 'string' ? r.value.length : 0)));

		it('takes typed notes only once the typing pauses, and never serialises them per keystroke', async () => {
			const { summary, item } = noteItem(megabyte);
			item.history = [{ timestamp: '2026-01-04T00:00:00Z', data: JSON.stringify({ ...item, notes: megabyte }) }];
			await openVault([summary]);
			ipc.handle('get_item', () => item);
			ipc.handle('save_item', () => null);
			patchWindow({ editor: { mode: 'edit', id: 'note' } });
			await until(() => expect(q('[data-view="item-editor"] textarea[data-notes]')).not.toBeNull());
			const area = notesArea();
			expect(valueOf.get!.call(area)).toBe(megabyte);
			const counter = countReads(area);
			const stringify = vi.spyOn(JSON, 'stringify');

			// A keystroke in another field neither reads nor serialises the note.
			type(q<HTMLInputElement>('[data-view="item-editor"] input')!, 'Pasted note, renamed');
			await until(() => expect(ipc.callsOf('set_unsaved_editor').at(-1)).toEqual({ dirty: true }));
			expect(counter.reads).toBe(0);
			expect(longestStringified(stringify)).toBeLessThan(1000);

			let typed = megabyte;
			const keystroke = (text: string) => {
				typed += text;
				valueOf.set!.call(area, typed);
				area.dispatchEvent(new Event('input', { bubbles: true }));
				flushSync();
			};
			for (let i = 0; i < 40; i++) keystroke('x');
			expect(counter.reads).toBe(0);
			expect(longestStringified(stringify)).toBeLessThan(1000);
			// Once the typing pauses the text is taken, a bounded number of times however many
			// keys were pressed.
			await until(() => expect(counter.reads).toBeGreaterThan(0));
			expect(counter.reads).toBeLessThanOrEqual(2);
			expect(longestStringified(stringify)).toBeLessThan(1000);

			button('Save', q('[data-view="item-editor"]')!).click();
			await until(() => expect(ipc.callsOf('save_item')).toHaveLength(1));
			const saved = ipc.callsOf('save_item')[0].item as VaultItem;
			expect(saved.notes).toBe(megabyte + 'x'.repeat(40));
			// The vault keeps the history itself: the save does not carry it back.
			expect(saved.history).toEqual([]);
		});

		it('pastes a long text in one step after saying so, and saves it whole', async () => {
			await openVault();
			ipc.handle('save_item', () => null);
			patchWindow({ editor: { mode: 'new', kind: 'secure_note', folderId: null } });
			await until(() => expect(q('[data-view="item-editor"] textarea[data-notes]')).not.toBeNull());
			type(q<HTMLInputElement>('[data-view="item-editor"] input')!, 'Pasted');
			const area = notesArea();
			const paste = (text: string) => {
				const event = new Event('paste', { bubbles: true, cancelable: true });
				Object.defineProperty(event, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? text : '') } });
				area.dispatchEvent(event);
				flushSync();
				return event;
			};

			// A short text is left to the engine's own paste, which keeps its undo step.
			expect(paste('short').defaultPrevented).toBe(false);
			expect(q('[data-view="item-editor"] [role="status"]')).toBeNull();

			valueOf.set!.call(area, 'Before: ');
			area.setSelectionRange(8, 8);
			const event = paste(megabyte.replaceAll('\n', '\r\n'));
			expect(event.defaultPrevented).toBe(true);
			expect(q('[data-view="item-editor"] [role="status"]')?.textContent).toBe('Pasting…');
			expect(area.readOnly).toBe(true);
			// Saving waits for the text to be in.
			expect(button('Create', q('[data-view="item-editor"]')!).disabled).toBe(true);
			q<HTMLFormElement>('[data-view="item-editor"] form')!.requestSubmit();
			flushSync();
			expect(ipc.callsOf('save_item')).toEqual([]);

			await until(() => expect(q('[data-view="item-editor"] [role="status"]')).toBeNull());
			expect(area.readOnly).toBe(false);
			expect(area.value).toBe('Before: ' + megabyte);
			expect(area.selectionStart).toBe(area.value.length);
			button('Create', q('[data-view="item-editor"]')!).click();
			await until(() => expect(ipc.callsOf('save_item')).toHaveLength(1));
			expect((ipc.callsOf('save_item')[0].item as VaultItem).notes).toBe('Before: ' + megabyte);
		});
	});

	describe('over a lock', () => {
		const byTheProgram = () => ipc.fire('auto-lock');
		const cases: [string, () => unknown, string, string | null, boolean][] = [
			['comes back after a lock nobody asked for (the idle time-out, sleep)', byTheProgram, 'ann@example.com', null, true],
			['comes back for the same account written in other capitals', byTheProgram, 'Ann@Example.com', null, true],
			['comes back when the unlock first asks for the Secret Key', byTheProgram, 'ann@example.com', 'secret_key_not_found', true],
			[
				'is discarded by a lock asked for in this window',
				async () => {
					await app.lock();
					ipc.fire('auto-lock');
				},
				'ann@example.com',
				null,
				false
			],
			[
				'is discarded by a lock asked for in the settings window',
				() => {
					ipc.fire(WINDOW_SYNC_EVENT, { source: 'the settings window', message: { kind: 'lock' } });
					ipc.fire('auto-lock');
				},
				'ann@example.com',
				null,
				false
			],
			['is discarded when another account unlocks', byTheProgram, 'bob@example.com', null, false],
			['is discarded by a refused unlock', byTheProgram, 'ann@example.com', 'wrong_password', false]
		];

		it.each(cases)('an unsaved draft %s', async (_, lock, email, firstFailure, comesBack) => {
			const name = await openEditor();
			ipc.handle('lock', () => null);
			let failure = firstFailure;
			ipc.handle('unlock', () => {
				const code = failure;
				failure = null;
				return code ? Promise.reject({ code, message: code }) : { email, items: summaries, folders: [] };
			});
			type(name, 'GitHub work');
			// Typed into the notes and not yet taken into the draft: kept all the same.
			const notes = q<HTMLTextAreaElement>('[data-view="item-editor"] textarea[data-notes]')!;
			notes.value = 'Typed before the lock';
			notes.dispatchEvent(new Event('input', { bubbles: true }));
			await lock();
			await until(() => expect(q('[data-view="locked"]')).not.toBeNull());
			expect(q('[data-view="item-editor"]')).toBeNull();
			// Held in the page's memory, never in its storage.
			expect(JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })).not.toContain('GitHub work');

			const unlock = async () => {
				type(q<HTMLInputElement>('[data-view="locked"] input[type="password"]')!, 'the master password');
				q<HTMLFormElement>('[data-view="locked"] form')!.requestSubmit();
			};
			await unlock();
			if (firstFailure) {
				await until(() => expect(q('[data-view="locked"] [role="alert"]')).not.toBeNull());
				await unlock();
			}
			await until(() => expect(q('[data-view="unlocked"]')).not.toBeNull());
			expect(editorKept()).toBe(false);
			if (!comesBack) {
				flushSync();
				expect(q('[data-view="item-editor"]')).toBeNull();
				return;
			}
			await until(() => expect(q<HTMLInputElement>('[data-view="item-editor"] input')?.value).toBe('GitHub work'));
			expect(q<HTMLTextAreaElement>('[data-view="item-editor"] textarea[data-notes]')!.value).toBe('Typed before the lock');
			await until(() => expect(ipc.callsOf('set_unsaved_editor').at(-1)).toEqual({ dirty: true }));
			// Saved over the item it was opened on, as before the lock.
			ipc.handle('save_item', () => null);
			button('Save', q('[data-view="item-editor"]')!).click();
			await until(() => expect(ipc.callsOf('save_item')).toHaveLength(1));
			const saved = ipc.callsOf('save_item')[0];
			expect(saved.expectedUpdatedAt).toBe('2026-01-02T00:00:00Z');
			expect(saved.item as VaultItem).toMatchObject({ id: 'gh', name: 'GitHub work', notes: 'Typed before the lock' });
		});
	});
});
