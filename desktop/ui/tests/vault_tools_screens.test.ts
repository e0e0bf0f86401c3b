import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import type { ItemSummary, TrashRow } from '$lib/commands';
import { locale } from '$lib/i18n';
import { notices } from '$lib/notices';
import { app } from '$lib/stores/app';
import { vaultUi } from '$lib/stores/vault_ui';
import { patchWindow, vaultWindow } from '$lib/vault/window';
import VaultPage from '../src/routes/+page.svelte';

let component: ReturnType<typeof mount> | null = null;
let items: ItemSummary[] = [];
let trash: TrashRow[] = [];

const q = <T extends Element = HTMLElement>(s: string) => document.querySelector<T>(s);
async function until(check: () => void) {
	await vi.waitFor(() => {
		flushSync();
		check();
	});
}
function button(text: string, within: ParentNode = document): HTMLButtonElement {
	const found = [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
	if (!found) throw new Error(`no button "${text}"`);
	return found as HTMLButtonElement;
}
const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, ctrlKey: true, bubbles: true }));

async function openVault(settings: Record<string, string | null> = { first_use_wizard_done: 'true' }) {
	ipc.reset({
		get_app_status: () => 'unlocked',
		get_account_email: () => 'ann@example.com',
		get_vault_snapshot: () => ({ items, folders: [] }),
		get_pending_crash_report: () => null,
		'shell:deep_link_current': () => null,
		record_frontend_event: () => null,
		get_setting: ({ key }) => settings[key] ?? null,
		get_favicon: () => null,
		list_trash: () => trash,
		delete_item: ({ id }) => {
			const item = items.find((i) => i.id === id)!;
			items = items.filter((i) => i.id !== id);
			trash = [...trash, { id, name: item.name, item_type: item.item_type, updated_at: new Date().toISOString() }];
			return null;
		},
		restore_item_from_trash: ({ id }) => {
			const row = trash.find((r) => r.id === id)!;
			trash = trash.filter((r) => r.id !== id);
			items = [...items, { id, name: row.name, item_type: row.item_type, updated_at: new Date().toISOString() }];
			return null;
		},
		is_biometric_available: () => false
	});
	component = mount(VaultPage, { target: document.body });
	await until(() => expect(q('[data-view="unlocked"]')).not.toBeNull());
}

beforeEach(() => {
	document.body.innerHTML = '';
	locale.set('en');
	notices.set([]);
	items = [{ id: 'gh', name: 'GitHub', item_type: 'Login', updated_at: new Date().toISOString() }];
	trash = [];
	localStorage.removeItem('corvane.wizard_seen');
});
afterEach(() => {
	if (component) unmount(component);
	component = null;
	patchWindow({ editor: null, picker: false, wizard: false });
	app.applyLocked();
	vi.useRealTimers();
});

describe('the vault tools in the vault window', () => {
	it('restores a deleted item from Recently Deleted once the undo notice has gone', async () => {
		await openVault();
		await until(() => expect(q('[data-item-id="gh"]')).not.toBeNull());
		q('[data-item-id="gh"]')!.click();
		await until(() => expect(q('[data-view="item-detail"]')).not.toBeNull());
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
		const { deleteItems } = await import('$lib/vault/item_ops');
		await deleteItems(['gh']);
		await until(() => expect(q('[data-item-id="gh"]')).toBeNull());
		await vi.advanceTimersByTimeAsync(6_001);
		expect(get(notices).some((n) => n.action)).toBe(false);
		vi.useRealTimers();

		ipc.fire('menu-open-trash');
		await until(() => expect(q('[data-trash-id="gh"]')?.textContent).toContain('Auto-deletes in 30 days'));
		button('Restore', q('[data-trash-id="gh"]')!).click();
		await until(() => expect(get(notices).map((n) => n.text)).toContain('Restored'));
		await until(() => expect(q('[data-view="tool-trash"]')!.textContent).toContain('Nothing in Recently Deleted'));
		expect(app.value.items.map((i) => i.id)).toEqual(['gh']);
	});

	it.each([
		['en', 'Recently Deleted'],
		['zh', '最近删除']
	] as const)('in %s opens Recently Deleted from its place beside the collections', async (lang, label) => {
		trash = [{ id: 'old', name: 'Old Bank', item_type: 'Login', updated_at: new Date().toISOString() }];
		await openVault();
		locale.set(lang);
		const entry = q<HTMLButtonElement>('[data-view="sidebar"] [data-sidebar-entry="trash"]')!;
		await until(() => expect(entry.textContent).toBe(label));
		// Inside the collections' section.
		expect(entry.closest('section')!.textContent).toContain(lang === 'en' ? 'Collections' : '集合');
		entry.click();
		await until(() => expect(q('[data-trash-id="old"]')).not.toBeNull());
		expect(entry.classList.contains('active')).toBe(true);
	});

	it("opens the import dialog from the empty vault, and the window's shortcuts work again once it is closed", async () => {
		items = [];
		await openVault();
		await until(() => expect(q('[data-view="empty-empty_vault"]')).not.toBeNull());
		button('Import from 1Password, Bitwarden, and more').click();
		await until(() => expect(q('[data-view="import-export"]')).not.toBeNull());
		key('n');
		flushSync();
		expect(get(vaultWindow).picker).toBe(false);
		button('Close', q('[data-view="import-export"]')!).click();
		await until(() => expect(q('[data-view="import-export"]')).toBeNull());
		expect(get(vaultUi).importExportOpen).toBe(false);
		key('n');
		await until(() => expect(get(vaultWindow).picker).toBe(true));
	});

	it('saves the Emergency Kit from the wizard, says where and how large, and moves on', async () => {
		await openVault({ first_use_wizard_done: null });
		ipc.handle('shell:dialog_save', () => '/home/ann/kit.pdf');
		ipc.handle('export_emergency_kit_pdf', ({ path }) => ({ path, bytes_written: 48213, server_notified: true }));
		await until(() => expect(q('[data-wizard-step="kit"]')).not.toBeNull());
		button('Save Emergency Kit').click();
		await until(() => expect(q('[data-wizard-step="recovery"]')).not.toBeNull());
		expect(ipc.callsOf('shell:dialog_save')[0]).toEqual({ defaultPath: expect.stringMatching(/^Corvane-Emergency-Kit-\d{4}-\d{2}-\d{2}\.pdf$/), filters: [{ name: 'PDF', extensions: ['pdf'] }] });
		expect(get(notices).map((n) => n.text)).toContain('Emergency Kit saved to /home/ann/kit.pdf (48213 bytes)');
	});

	it('opens the first-use wizard after unlocking until it is finished, and never while it is done', async () => {
		await openVault({ first_use_wizard_done: null });
		// No Touch ID here: its step is left out.
		await until(() => expect(q('[data-view="wizard"]')?.textContent).toContain('Step 1 of 3'));
		button('Skip').click();
		flushSync();
		button('Skip').click();
		await until(() => expect(q('[data-wizard-step="extension"]')?.textContent).toContain('Step 3 of 3'));
		expect(document.body.textContent).not.toContain('Touch ID');
		ipc.handle('set_setting', () => null);
		button('Finish').click();
		await until(() => expect(q('[data-view="wizard"]')).toBeNull());
		expect(ipc.callsOf('set_setting')).toEqual([{ key: 'first_use_wizard_done', value: 'true' }]);
		unmount(component!);
		component = null;
		app.applyLocked();
		await openVault({ first_use_wizard_done: 'true' });
		await until(() => expect(ipc.callsOf('get_setting').length).toBeGreaterThan(0));
		expect(q('[data-view="wizard"]')).toBeNull();
	});
});
