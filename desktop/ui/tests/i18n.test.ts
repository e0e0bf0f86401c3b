import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as ipc from './mock_ipc';

const i18n = await import('$lib/i18n');

beforeEach(() => {
	ipc.reset({ update_native_language: () => null, set_setting: () => null });
	localStorage.clear();
	i18n.locale.set('zh');
});

describe('normalizeLocale', () => {
	const cases: [unknown, string | null][] = [
		['zh', 'zh'],
		['zh-TW', 'zh'],
		['zh_Hant', 'zh'],
		['ZH-cn', 'zh'],
		['en', 'en'],
		['en-GB', 'en'],
		['en_US', 'en'],
		['fr-FR', null],
		['zhx', null],
		['english', null],
		['', null],
		[null, null],
		[42, null]
	];
	it.each(cases)('%s gives %s', (input, expected) => {
		expect(i18n.normalizeLocale(input)).toBe(expected);
	});
});

describe('translate', () => {
	it('fills every occurrence of a placeholder and leaves unknown keys as the key', () => {
		i18n.dictionaries.en['test.twice'] = '{n} of {n}, {other}';
		i18n.locale.set('en');
		expect(i18n.translate('test.twice', { n: 3, other: 'x' })).toBe('3 of 3, x');
		expect(i18n.translate('lock.not_a_key')).toBe('lock.not_a_key');
		delete i18n.dictionaries.en['test.twice'];
	});

	it('never falls back to the other language', () => {
		i18n.dictionaries.en['only.english'] = 'English';
		i18n.locale.set('zh');
		expect(i18n.translate('only.english')).toBe('only.english');
		delete i18n.dictionaries.en['only.english'];
	});

	it('gives the date locale of the language', () => {
		expect(i18n.dateLocale('zh')).toBe('zh-CN');
		expect(i18n.dateLocale('en')).toBe('en-US');
	});

	it('follows the language reactively', () => {
		const t = i18n.t;
		i18n.locale.set('en');
		expect(get(t)('startup.unavailable')).toBe('Unable to open Corvane');
		i18n.locale.set('zh');
		expect(get(t)('startup.unavailable')).toBe('暂时无法打开 Corvane');
	});
});

describe('choosing the language at start-up', () => {
	// name, web storage, system language, vault setting, first choice, final language
	const cases: [string, string | null, string | undefined, unknown, string, string][] = [
		['web storage wins over the system', 'en', 'zh-CN', null, 'en', 'en'],
		['the system when storage is empty', null, 'en-GB', null, 'en', 'en'],
		['storage that does not normalise is skipped', 'klingon', 'en-US', null, 'en', 'en'],
		['Chinese when nothing normalises', null, 'fr-FR', null, 'zh', 'zh'],
		['the vault setting overrides both', 'zh', 'zh-CN', 'en', 'zh', 'en'],
		['an unknown vault setting is ignored', 'en', 'zh', 'de', 'en', 'en']
	];
	it.each(cases)('%s', async (_name, stored, system, setting, first, final) => {
		if (stored !== null) localStorage.setItem('corvane.locale', stored);
		ipc.handle('get_setting', () => setting);
		await i18n.initLanguage(system);
		expect(get(i18n.locale)).toBe(final);
		expect(ipc.callsOf('update_native_language')[0]).toEqual({ locale: first });
		expect(ipc.callsOf('get_setting')).toEqual([{ key: 'locale' }]);
	});

	it('keeps the web-storage choice when the vault setting cannot be read', async () => {
		localStorage.setItem('corvane.locale', 'en');
		ipc.handle('get_setting', () => Promise.reject({ code: 'vault_locked', message: 'Vault is locked' }));
		await i18n.initLanguage('zh-CN');
		expect(get(i18n.locale)).toBe('en');
	});

	it('does not undo a change the user made while the setting was read', async () => {
		const slow = ipc.deferred();
		ipc.handle('get_setting', () => slow.promise);
		const starting = i18n.initLanguage('zh-CN');
		i18n.setLanguage('en');
		slow.resolve('zh');
		await starting;
		expect(get(i18n.locale)).toBe('en');
	});
});

describe('setLanguage and saveLanguage', () => {
	it('switches, tells the native menus and stores the choice', () => {
		i18n.setLanguage('en-US');
		expect(get(i18n.locale)).toBe('en');
		expect(ipc.callsOf('update_native_language')).toEqual([{ locale: 'en' }]);
		expect(localStorage.getItem('corvane.locale')).toBe('en');
		expect(document.documentElement.lang).toBe('en');
	});

	it('ignores an unknown value', () => {
		i18n.setLanguage('fr');
		expect(get(i18n.locale)).toBe('zh');
		expect(ipc.callsOf('update_native_language')).toEqual([]);
		expect(localStorage.getItem('corvane.locale')).toBeNull();
	});

	it('saves the vault setting and ignores a failure', async () => {
		i18n.setLanguage('en');
		await i18n.saveLanguage();
		expect(ipc.callsOf('set_setting')).toEqual([{ key: 'locale', value: 'en' }]);
		ipc.handle('set_setting', () => Promise.reject('locked'));
		await expect(i18n.saveLanguage()).resolves.toBeUndefined();
	});

	it('keeps working when the native menus cannot be told', () => {
		ipc.handle('update_native_language', () => Promise.reject('no menus'));
		i18n.setLanguage('en');
		expect(get(i18n.locale)).toBe('en');
	});
});

describe('texts that count', () => {
	// key, count, English, Chinese
	const cases: [string, number, string, string][] = [
		['titlebar.results', 1, '1 result', '1 个结果'],
		['titlebar.results', 0, '0 results', '0 个结果'],
		['titlebar.results', 2, '2 results', '2 个结果'],
		['item_list.items_count', 1, '1 item', '1 个条目'],
		['item_list.bulk_deleted', 1, 'Deleted 1 item', '已删除 1 个条目'],
		['item_list.delete_partial', 1, '1 item is still in Recently Deleted. Restore it from there.', '有 1 个条目仍在“最近删除”中，请从那里恢复。'],
		['item_list.delete_partial', 3, '3 items are still in Recently Deleted. Restore them from there.', '有 3 个条目仍在“最近删除”中，请从那里恢复。']
	];
	it.each(cases)('%s with %i', (key, count, english, chinese) => {
		expect(i18n.translateIn('en', key, { count })).toBe(english);
		expect(i18n.translateIn('zh', key, { count })).toBe(chinese);
	});
});
