// Browser smoke test of a finished build, in English and in Chinese: the vault window, the
// item detail and the editor over a small stand-in vault (see smoke_harness.mjs).
// Usage: node scripts/smoke_vault.mjs <build folder> <output folder>
import { failure, runSmoke } from './smoke_harness.mjs';

const PASSWORD = 'correct horse battery staple';

// A small vault for the vault window: a few kinds, collections, tags, one item opened in full.
const now = Date.now();
const ago = (days) => new Date(now - days * 86_400_000).toISOString();
const vault = {
	items: [
		{ id: 'i1', name: 'GitHub', subtitle: 'ann@example.com', item_type: 'Login', favorite: true, folder_id: 'f2', tags: ['work', 'dev'], website: 'github.com', created_at: ago(40), updated_at: ago(0) },
		{ id: 'i2', name: '招商银行', subtitle: '•••• 4821', item_type: 'Credit Card', favorite: false, folder_id: 'f1', tags: ['bank'], website: null, created_at: ago(90), updated_at: ago(2) },
		{ id: 'i3', name: 'Home Wi-Fi', subtitle: 'corvane-home', item_type: 'Wireless Router', favorite: false, folder_id: null, tags: [], website: null, created_at: ago(200), updated_at: ago(5) },
		{ id: 'i4', name: 'Recovery notes', subtitle: '', item_type: 'Secure Note', favorite: false, folder_id: 'f1', tags: [], website: null, created_at: ago(300), updated_at: ago(30) },
		{ id: 'i5', name: 'Office server', subtitle: 'ssh.example.net', item_type: 'Server', favorite: false, folder_id: 'f2', tags: ['work'], website: null, created_at: ago(400), updated_at: ago(60) }
	],
	folders: [
		{ id: 'f1', name: 'Personal', parent_id: null },
		{ id: 'f2', name: 'Work', parent_id: null },
		{ id: 'f3', name: 'Clients', parent_id: 'f2' }
	]
};
const github = {
	id: 'i1',
	name: 'GitHub',
	item_type: 'login',
	favorite: true,
	folder_id: 'f2',
	notes: 'Recovery codes are in the **Personal** collection.\n\n- Org: corvane\n- [Status page](https://www.githubstatus.com)',
	tags: ['work', 'dev'],
	sections: [
		{
			id: 's1',
			label: '',
			fields: [
				{ id: 'u', label: 'Username', field_type: 'text', value: 'ann@example.com', hidden: false },
				{ id: 'p', label: 'Password', field_type: 'password', value: PASSWORD, hidden: true },
				{ id: 'w', label: 'Website', field_type: 'url', value: 'https://github.com/login', hidden: false },
				{ id: 't', label: 'TOTP', field_type: 'totp', value: 'otpauth://totp/GitHub?secret=JBSWY3DPEHPK3PXP', hidden: true }
			]
		}
	],
	passkey_data: null,
	created_at: ago(40),
	updated_at: ago(0),
	history: [{ timestamp: ago(10), data: JSON.stringify({ id: 'i1', name: 'GitHub', item_type: 'login', favorite: false, folder_id: null, notes: '', tags: [], sections: [], created_at: ago(40), updated_at: ago(10), history: [] }) }]
};
const vaultAnswers = {
	get_vault_snapshot: { value: vault },
	get_item: { value: github },
	// Every setting reads "true": the first-use wizard counts as done and no other value parses.
	get_setting: { value: 'true' },
	get_sync_status: { value: { state: 'idle', server_url: 'http://127.0.0.1:47821/api/v1', last_sync: ago(0.01), pending_changes: 0, error_message: null } },
	get_favicon: { value: null },
	generate_totp: { value: '492039' },
	get_totp_remaining: { value: 17 },
	attachment_list_decrypted: failure('internal', 'Cloud sync not configured'),
	get_account_info: failure('network_error', 'offline'),
	evaluate_password_strength: { value: { score: 4 } },
	set_unsaved_editor: { value: null },
	set_auto_lock_timeout: { value: null }
};
// The detail is complete once its one-time code has arrived.
const openGithub = async (page) => {
	await page.click('[data-item-id="i1"]');
	await page.waitForSelector('[data-view="item-detail"] [data-field-id="t"] .code');
};
const cases = [
	{
		name: 'vault',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		view: 'unlocked',
		expect: { en: ['All Items', 'GitHub', 'Today', 'This Week', 'Earlier', 'Select an Item'], zh: ['所有条目', 'GitHub', '今天', '本周', '更早', '选择一个条目'] }
	},
	{
		name: 'item-detail',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		steps: openGithub,
		view: 'item-detail',
		expect: { en: ['Username', 'ann@example.com', '492 039', 'Version History'], zh: ['用户名', 'ann@example.com', '492 039', '版本历史'] }
	},
	{
		name: 'item-editor',
		status: 'unlocked',
		answers: vaultAnswers,
		viewport: { width: 1200, height: 760 },
		async steps(page) {
			await openGithub(page);
			await page.click('[data-view="item-detail"] footer button');
			await page.waitForSelector('[data-view="item-editor"] form');
		},
		view: 'item-editor',
		expect: { en: ['Edit Item', 'Name', 'Collection', 'Add Field'], zh: ['编辑条目', '名称', '集合', '添加字段'] }
	}
];

await runSmoke(cases);
