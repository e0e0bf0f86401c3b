// Stored texts on screen: direction controls dropped, control characters drawn, a
// right-to-left name isolated inside a sentence; the vault window shows names and fields so.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import type { ItemSummary, VaultItem } from '$lib/commands';
import { locale, translate } from '$lib/i18n';
import { app } from '$lib/stores/app';
import { shownInSentence, shownText } from '$lib/text/shown';
import { patchWindow } from '$lib/vault/window';
import VaultPage from '../src/routes/+page.svelte';

const RLO = '\u202E';

describe('a stored text as shown', () => {
	const cases: [string, string, boolean, string][] = [
		['plain text', 'Bank', false, 'Bank'],
		['a right-to-left override', `${RLO}exe.live`, false, 'exe.live'],
		['embeddings, isolates and their ends', 'a\u202Ab\u202Cc\u2066d\u2069e\u2067f\u2068g', false, 'abcdefg'],
		['the marks that only steer neutrals stay', 'a\u200Fb\u200Ec\u061Cd', false, 'a\u200Fb\u200Ec\u061Cd'],
		['control characters become visible', 'a\u0000b\u001Bc\u007Fd\u0085e', false, 'a\u2400b\u241Bc\u2421d\uFFFDe'],
		['line breaks are visible in a one-line text', 'a\nb\tc', false, 'a\u240Ab\u2409c'],
		['and kept in notes', 'a\nb\tc\u0007', true, 'a\nb\tc\u2407'],
		['a right-to-left script is kept as written', 'בנק', false, 'בנק']
	];
	it.each(cases)('%s', (_, text, lines, shown) => {
		expect(shownText(text, lines)).toBe(shown);
	});

	it('isolates a right-to-left name inside a sentence and only such a name', () => {
		expect(shownInSentence('Bank')).toBe('Bank');
		expect(shownInSentence('בנק')).toBe('\u2068בנק\u2069');
		expect(shownInSentence(`${RLO}evil`)).toBe('evil');
		locale.set('en');
		expect(translate('item_detail.deleted', { name: `${RLO}exe.live` })).toBe('Deleted "exe.live"');
		expect(translate('item_detail.deleted', { name: 'בנק' })).toBe('Deleted "\u2068בנק\u2069"');
	});
});

describe('names and fields in the vault window', () => {
	let component: ReturnType<typeof mount> | null = null;
	afterEach(() => {
		if (component) unmount(component);
		component = null;
		patchWindow({ editor: null, picker: false, quickSearch: false, collection: null });
		app.applyLocked();
	});

	it('never let a pasted override reverse a name or what follows it', async () => {
		const summary: ItemSummary = { id: 'x', name: `${RLO}exe.live`, subtitle: `ann${RLO}`, item_type: 'Login', favorite: false, folder_id: null, tags: [], website: null, updated_at: new Date().toISOString() };
		const item: VaultItem = {
			id: 'x',
			name: summary.name,
			item_type: 'login',
			favorite: false,
			folder_id: null,
			notes: `first\u0007 line${RLO}`,
			tags: [],
			sections: [{ id: 's', label: '', fields: [{ id: 'u', label: `User${RLO}name`, field_type: 'text', value: `ann\u001B${RLO}`, hidden: false }] }],
			passkey_data: null,
			created_at: '2026-01-01T00:00:00Z',
			updated_at: '2026-01-02T00:00:00Z',
			history: []
		};
		locale.set('en');
		ipc.reset({
			get_app_status: () => 'unlocked',
			get_account_email: () => 'ann@example.com',
			get_vault_snapshot: () => ({ items: [summary], folders: [] }),
			get_pending_crash_report: () => null,
			'shell:deep_link_current': () => null,
			record_frontend_event: () => null,
			get_setting: () => null,
			get_item: () => item,
			set_unsaved_editor: () => null,
			get_favicon: () => null
		});
		document.body.innerHTML = '';
		component = mount(VaultPage, { target: document.body });
		const until = (check: () => void) =>
			vi.waitFor(() => {
				flushSync();
				check();
			});
		await until(() => expect(document.querySelector('[data-item-id="x"]')).not.toBeNull());
		const row = document.querySelector<HTMLElement>('[data-item-id="x"]')!;
		expect(row.querySelector('.name')!.textContent!.trim()).toBe('exe.live');
		expect(row.querySelector('.name')!.getAttribute('dir')).toBe('auto');
		expect(row.querySelector('.subtitle')!.textContent).toBe('ann');
		expect(row.querySelector('.avatar')!.textContent).toBe('E');
		row.click();
		await until(() => expect(document.querySelector('[data-view="item-detail"] h1')?.textContent).toBe('exe.live'));
		const detail = document.querySelector('[data-view="item-detail"]')!;
		expect(detail.querySelector('h1')!.getAttribute('dir')).toBe('auto');
		const field = detail.querySelector('[data-field-id="u"]')!;
		expect(field.querySelector('.label')!.textContent).toBe('Username');
		expect(field.querySelector('.value')!.textContent).toBe('ann\u241B');
		expect(detail.textContent).toContain('first\u2407 line');
		expect(document.body.textContent).not.toContain(RLO);
	});
});
