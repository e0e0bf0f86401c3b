// The breach check on the security screen as the person follows it: the progress while the
// ranges are asked for, the cancel, and what is said once it is called off, in both languages.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';
import { close, exists, find, press, show } from './screen';
import { locale } from '$lib/i18n';
import { app } from '$lib/stores/app';
import SecurityView from '$lib/components/tools/SecurityView.svelte';
import { PROGRESS_EVENT } from '$lib/tools/security';

beforeEach(() => {
	app.applyUnlockResult('ann@example.com', { items: [{ id: 'i1', name: 'GitHub', item_type: 'Login', updated_at: '2026-06-01T00:00:00Z' }], folders: [] });
	ipc.reset({
		get_setting: () => null,
		get_vault_snapshot: () => ({ items: [], folders: [] }),
		get_health_report: () => ({ score: 95, weak: [], reused: [], insecure_sites: [], missing_2fa: [] }),
		cancel_breach_check: () => null
	});
});
afterEach(() => {
	close();
	locale.set('en');
});

describe('the breach check on the security screen', () => {
	it.each([
		['en', 'Check for Breaches', 'Cancel', 'Checking for breaches… 25%', 'Cancelling…', 'The breach check was cancelled. No results from it are shown.'],
		['zh', '检查数据泄露', '取消', '正在检查数据泄露… 25%', '正在取消…', '已取消数据泄露检查，本次检查的结果均不显示。']
	] as const)('in %s shows the progress, cancels, and says it was cancelled', async (lang, start, cancel, progress, cancelling, cancelled) => {
		locale.set(lang);
		const late = ipc.deferred();
		ipc.handle('check_breaches', () => late.promise);
		show(SecurityView);
		await vi.waitFor(() => find('[data-breach="not_checked"]'));
		press(start);
		await vi.waitFor(() => expect(ipc.callsOf('check_breaches')).toHaveLength(1));

		ipc.fire(PROGRESS_EVENT, { done: 3, total: 12 });
		await vi.waitFor(() => expect(find('[data-breach-progress-text]').textContent).toBe(progress));
		expect(find<HTMLProgressElement>('[data-breach-progress]').value).toBe(3);
		const cancelButton = find<HTMLButtonElement>('[data-breach-cancel]');
		expect(cancelButton.textContent?.trim()).toBe(cancel);

		cancelButton.click();
		await vi.waitFor(() => expect(find('[data-breach-progress-text]').textContent).toBe(cancelling));
		expect(find<HTMLButtonElement>('[data-breach-cancel]').disabled).toBe(true);
		expect(ipc.callsOf('cancel_breach_check')).toHaveLength(1);

		late.reject({ code: 'cancelled', message: 'The breach check was cancelled' });
		await vi.waitFor(() => expect(find('[data-breach-cancelled]').textContent).toBe(cancelled));
		expect(exists('[data-breach-cancel]')).toBe(false);
		expect(find('[data-card="compromised"] .number').textContent).toBe('–');
	});

	it('shows a failed check as a failure, never as clean', async () => {
		ipc.handle('check_breaches', () =>
			Promise.reject({ code: 'network_error', message: 'Network error: hibp: error sending request for url (https://range.example/range/5BAA6)' })
		);
		show(SecurityView);
		await vi.waitFor(() => find('[data-breach="not_checked"]'));
		press('Check for Breaches');
		await vi.waitFor(() => find('[data-breach="error"]'));
		expect(document.body.textContent).toContain("Can't reach the breach-check service. Check your connection and try again.");
		expect(exists('[data-breach-cancelled]')).toBe(false);
		expect(document.body.textContent).not.toContain('None of your passwords were found');
	});
});
