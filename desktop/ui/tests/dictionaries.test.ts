import { describe, expect, it } from 'vitest';
import { en } from '$lib/i18n/en';
import { zh } from '$lib/i18n/zh';

const KEY = /^[a-z][a-z0-9_]*\.[a-z0-9_]+(\.[a-z0-9_]+)?$/;

function placeholders(text: string): string[] {
	return [...new Set([...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1]))].sort();
}

describe('dictionaries', () => {
	it('hold the same keys', () => {
		expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
	});

	it('hold every key of the key table', () => {
		expect(Object.keys(en)).toHaveLength(1463);
		expect(new Set(Object.keys(en).map((k) => k.split('.')[0])).size).toBe(46);
	});

	it('use well-formed keys and non-empty texts', () => {
		for (const [key, text] of Object.entries(en)) {
			expect(key).toMatch(KEY);
			expect(text.length, key).toBeGreaterThan(0);
			expect(zh[key].length, key).toBeGreaterThan(0);
		}
	});

	it('use the same placeholders in both languages', () => {
		const mismatched = Object.keys(en).filter((key) => placeholders(en[key]).join() !== placeholders(zh[key]).join());
		expect(mismatched).toEqual([]);
	});

	const fixed: [string, string, string][] = [
		['sidebar.all_items', 'All Items', '所有条目'],
		['lock.title', 'Corvane', 'Corvane'],
		['lock.need_secret_key', 'Secret Key required (first unlock on this device)', '需要输入 Secret Key（首次在此设备解锁）'],
		['lock.too_many_attempts', 'Too many attempts. Try again in {secs}s.', '尝试次数过多，请 {secs} 秒后重试。'],
		['common.clipboard_auto_clear_secs', 'Will clear from the clipboard in {secs}s', '将在 {secs} 秒后从剪贴板清除'],
		['item_detail.deleted', 'Deleted "{name}"', '已删除 "{name}"'],
		['item_list.bulk_partial', '{succeeded} updated, {failed} failed', '已更新 {succeeded} 项，{failed} 项失败'],
		['register.strength_4', 'Strong', '强'],
		['startup.unavailable', 'Unable to open Corvane', '暂时无法打开 Corvane'],
		['updater.critical_required_title', 'Critical update required', '需要安装关键更新'],
		['sync.last_sync', 'Last synced: {time}', '上次同步：{time}'],
		['trash.purges_in', 'Auto-deletes in {days} days', '{days} 天后永久删除'],
		['watchtower.score_value', '{score} out of 100, {label}', '满分 100，当前 {score} 分，{label}'],
		['titlebar.search_in', 'Filter {context}…', '筛选“{context}”…'],
		['default_field.username', 'Username', '用户名'],
		['type.login', 'Login', '登录信息'],
		['field.totp', 'TOTP', '一次性密码'],
		['welcome.subtitle', 'Your passwords, only yours.', '你的密码，只属于你。']
	];
	it.each(fixed)('%s has its fixed texts', (key, english, chinese) => {
		expect(en[key]).toBe(english);
		expect(zh[key]).toBe(chinese);
	});
});
