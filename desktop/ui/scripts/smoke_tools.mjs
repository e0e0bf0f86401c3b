// Browser smoke test of a finished build, in English and in Chinese: the vault tools (the
// password generator, the security view, Recently Deleted, the data archives, the import and
// export dialog and the first-use wizard), each reached by using the window.
// Usage: node scripts/smoke_tools.mjs <build folder> <output folder>
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { failure, runSmoke } from './smoke_harness.mjs';

const now = Date.now();
const ago = (days) => new Date(now - days * 86_400_000).toISOString();
const items = [
	{ id: 'i1', name: 'GitHub', subtitle: 'ann@example.com', item_type: 'Login', favorite: true, folder_id: null, tags: [], website: 'github.com', created_at: ago(40), updated_at: ago(0) },
	{ id: 'i2', name: '招商银行', subtitle: 'ann', item_type: 'Login', favorite: false, folder_id: null, tags: [], website: 'cmbchina.com', created_at: ago(90), updated_at: ago(2) },
	{ id: 'i3', name: 'Old forum', subtitle: 'ann', item_type: 'Login', favorite: false, folder_id: null, tags: [], website: 'forum.example', created_at: ago(200), updated_at: ago(5) }
];
const issue = (item, kind, detail = null) => ({ item_id: item.id, item_name: item.name, severity: 'Warning', kind, detail });
const safety = (extra) => ({ verification_version: 1, deleted_item_count: 0, folder_count: 1, independent_version_count: 3, protected: false, weekly_checkpoint: false, automatic: false, ...extra });
const vault = {
	get_vault_snapshot: { value: { items, folders: [] } },
	// Every setting reads "true": the first-use wizard counts as done and no other value parses.
	get_setting: { value: 'true' },
	get_sync_status: { value: { state: 'not_configured' } },
	get_favicon: { value: null },
	get_account_info: failure('network_error', 'offline'),
	set_auto_lock_timeout: { value: null },
	generate_password: { value: { password: 'q7#Vt2!mZr9$Lp4&Xw8K', score: 4, crack_time: 'centuries' } },
	generate_passphrase: { value: { password: 'Harbor-Velvet-Quarry-Mosaic-Lantern7', score: 4, crack_time: 'centuries' } },
	clipboard_copy: { value: null },
	get_health_report: {
		value: {
			score: 64,
			compromised: [],
			weak: [issue(items[2], 'weak', 1)],
			reused: [issue(items[1], 'reused', 2), issue(items[2], 'reused', 2)],
			reused_groups: [],
			insecure_sites: [issue(items[2], 'insecure_site')],
			missing_2fa: [issue(items[0], 'missing2fa')]
		}
	},
	check_breaches: { value: [{ item_id: 'i3', item_name: 'Old forum', count: 1842 }] },
	set_setting: { value: null },
	list_trash: {
		value: [
			{ id: 't1', name: 'Dropbox', subtitle: 'ann', item_type: 'Login', updated_at: ago(2) },
			{ id: 't2', name: '旧邮箱', subtitle: '', item_type: 'Login', updated_at: ago(29.5) },
			{ id: 't3', name: 'Wi-Fi at the office', subtitle: '', item_type: 'Wireless Router', updated_at: ago(31) }
		]
	},
	list_backups: {
		value: [
			{ filename: 'backup-2.db', sha256: 'a3f1c9e07b55d2e4a3f1c9e07b55d2e4a3f1c9e07b55d2e4a3f1c9e07b55d2e4', created_at: ago(1), item_count: 3, safety: safety({ automatic: true, weekly_checkpoint: true }) },
			{ filename: 'backup-1.db', sha256: '0b9d7e3a11c4f8260b9d7e3a11c4f8260b9d7e3a11c4f8260b9d7e3a11c4f826', created_at: ago(9), item_count: 2, safety: safety({ protected: true }) },
			{ filename: 'backup-0.db', sha256: '5c2a8f4e9d1b03775c2a8f4e9d1b03775c2a8f4e9d1b03775c2a8f4e9d1b0377', created_at: ago(60), item_count: 1, safety: safety({ verification_version: 0 }) }
		]
	},
	csv_headers: { value: ['Title', 'User_Name', 'PWD', 'URL', 'Notes'] },
	preview_import_data: { value: { importable: 2, collections_importable: 0, new_items: 2, new_collections: 0, deleted_items: 0, deleted_collections: 0, hierarchy_mismatches: 0, skipped: 0, failed: 0, warnings: 0 } },
	is_biometric_available: { value: false }
};

// A small CSV of our own, picked through the dialog's file input.
const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-smoke-csv-'));
const csv = path.join(dir, 'passwords.csv');
writeFileSync(csv, 'Title,User_Name,PWD,URL,Notes\nMail,ann,pw-one,https://mail.example,\nShop,ann,pw-two,https://shop.example,loyalty card\n');

const viewport = { width: 1200, height: 780 };
const sidebar = async (page, name) => page.locator('[data-view="sidebar"] button', { hasText: name }).first().click();
const cases = [
	{
		name: 'generator',
		status: 'unlocked',
		answers: vault,
		viewport,
		async steps(page) {
			await page.keyboard.press('Control+g');
			await page.waitForSelector('[data-view="tool-generator"] [data-generated]:not(:empty)');
			await page.click('[data-view="tool-generator"] .actions button.primary');
			await page.waitForSelector('[data-view="tool-generator"] .recent li');
		},
		view: 'tool-generator',
		expect: { en: ['Password Generator', 'q7#Vt2!mZr9$Lp4&Xw8K', 'Very Strong', '20 characters', 'Recent'], zh: ['密码生成器', 'q7#Vt2!mZr9$Lp4&Xw8K', '非常强', '20 个字符', '最近复制'] }
	},
	{
		name: 'generator-passphrase',
		status: 'unlocked',
		answers: vault,
		viewport,
		async steps(page) {
			await page.keyboard.press('Control+g');
			await page.click('[data-view="tool-generator"] [role="tab"]:nth-child(2)');
			await page.waitForSelector('[data-view="tool-generator"] [data-option="words"]');
			await page.waitForFunction(() => document.querySelector('[data-generated]')?.textContent?.includes('Harbor'));
		},
		view: 'tool-generator',
		expect: { en: ['Harbor-Velvet-Quarry-Mosaic-Lantern7', '5 words', 'Include a number'], zh: ['Harbor-Velvet-Quarry-Mosaic-Lantern7', '5 个单词', '包含一个数字'] }
	},
	{
		name: 'security',
		status: 'unlocked',
		answers: vault,
		viewport,
		async steps(page) {
			await sidebar(page, /^(Security|安全)$/);
			await page.waitForSelector('[data-view="tool-security"] [data-score]');
			await page.click('[data-view="tool-security"] .breach button.primary');
			await page.waitForSelector('[data-breach="issues"]');
			await page.click('[data-card="reused"]');
		},
		view: 'tool-security',
		expect: { en: ['Good', 'Compromised', 'Insecure Sites', '2FA not saved', 'Password used for more than one item', 'Fix'], zh: ['良好', '已泄露', '不安全的网站', '未保存双重验证', '该密码用于多个条目', '修复'] }
	},
	{
		name: 'trash',
		status: 'unlocked',
		answers: vault,
		viewport,
		async steps(page) {
			await page.evaluate(() => window.__corvaneEvent('menu-open-trash', null));
			await page.waitForSelector('[data-trash-id="t3"]');
		},
		view: 'tool-trash',
		expect: { en: ['Recently Deleted', 'Auto-deletes in 28 days', 'Auto-deletes in 1 day', 'Auto-deletes today', 'Delete All'], zh: ['最近删除', '28 天后永久删除', '1 天后永久删除', '今天永久删除', '全部删除'] }
	},
	{
		name: 'archives',
		status: 'unlocked',
		answers: vault,
		viewport,
		async steps(page) {
			await page.evaluate(() => window.__corvaneEvent('corvane-window-sync', { source: 'settings-window', message: { kind: 'show', target: 'backup' } }));
			await page.waitForSelector('[data-backup="backup-0.db"]');
		},
		view: 'tool-backup',
		expect: { en: ['Data Archives', 'Verified', 'Older format — back up again', 'Protected', 'Weekly', 'Automatic', 'Remove Protection'], zh: ['数据存档', '已验证', '旧格式 — 请重新备份', '受保护', '每周', '自动', '取消保护'] }
	},
	{
		name: 'import-export',
		status: 'unlocked',
		answers: { ...vault, get_vault_snapshot: { value: { items: [], folders: [] } } },
		viewport,
		async steps(page) {
			await page.click('[data-view="empty-empty_vault"] button.plain');
			await page.waitForSelector('[data-view="import-export"] [data-source="generic_csv"]');
		},
		view: 'import-export',
		expect: { en: ['Import & Export', 'Chrome (CSV)', '1Password (1PUX)', 'Encrypted Export', 'Export CSV'], zh: ['导入与导出', 'Chrome（CSV）', '1Password（1PUX）', '加密导出', '导出 CSV'] }
	},
	{
		name: 'import-mapping',
		status: 'unlocked',
		answers: { ...vault, get_vault_snapshot: { value: { items: [], folders: [] } } },
		viewport,
		async steps(page) {
			await page.click('[data-view="empty-empty_vault"] button.plain');
			await page.click('[data-view="import-export"] [data-source="generic_csv"]');
			await page.locator('[data-view="import-export"] [data-file-input]').setInputFiles(csv);
			await page.waitForSelector('[data-ie-view="mapping"]');
		},
		view: 'import-export',
		expect: { en: ['Match the Columns', 'Title', 'User_Name', 'PWD'], zh: ['匹配列', 'Title', 'User_Name', 'PWD'] }
	},
	{
		name: 'import-preview',
		status: 'unlocked',
		answers: { ...vault, get_vault_snapshot: { value: { items: [], folders: [] } } },
		viewport,
		async steps(page) {
			await page.click('[data-view="empty-empty_vault"] button.plain');
			await page.click('[data-view="import-export"] [data-source="generic_csv"]');
			await page.locator('[data-view="import-export"] [data-file-input]').setInputFiles(csv);
			await page.waitForSelector('[data-ie-view="mapping"]');
			await page.click('[data-view="import-export"] .actions button.primary');
			await page.waitForSelector('[data-ie-view="preview"]');
		},
		view: 'import-export',
		expect: { en: ['Review the Import', '2 items ready to import', 'Import 2 Items'], zh: ['确认导入内容', '2 个条目可以导入', '导入 2 个条目'] }
	},
	{
		name: 'encrypted-export',
		status: 'unlocked',
		answers: { ...vault, get_vault_snapshot: { value: { items: [], folders: [] } } },
		viewport,
		async steps(page) {
			await page.click('[data-view="empty-empty_vault"] button.plain');
			await page.locator('[data-view="import-export"] .exports button').first().click();
			await page.fill('[data-export-password]', '🔑'.repeat(11));
		},
		view: 'import-export',
		expect: { en: ['Export an Encrypted Copy', '11 of 12 characters'], zh: ['导出加密副本', '已输入 11 个字符，至少需要 12 个'] }
	},
	{
		name: 'wizard',
		status: 'unlocked',
		answers: { ...vault, get_setting: { value: null } },
		viewport,
		async steps(page) {
			await page.waitForSelector('[data-view="wizard"]');
			await page.locator('[data-view="wizard"] .actions button').nth(1).click();
		},
		view: 'wizard',
		expect: { en: ['Welcome to Corvane', 'Step 2 of 3', 'Account Recovery Code', 'Generate Code'], zh: ['欢迎使用 Corvane', '第 2 步，共 3 步', '账户恢复码', '生成恢复码'] }
	}
];

try {
	await runSmoke(cases);
} finally {
	rmSync(dir, { recursive: true, force: true });
}
