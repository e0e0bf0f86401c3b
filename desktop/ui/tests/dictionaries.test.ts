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

	// The program's own texts beyond the key table: the failures it names on Linux, the
	// sentences that stand in for the program's internal error texts, and the Secret Key
	// field's hints on characters no key holds.
	const OWN = new Set([
		'lock.keychain_unavailable',
		'lock.database_damaged',
		'register.email_taken',
		'reset_password.other_account',
		'updater.emergency_export_failed',
		'crash.export_failed',
		'secret_key.char_looks_like',
		'secret_key.char_unused',
		// How to open a CSV export, and the item that stops backups.
		'import_export.csv_warning_open',
		'archives.backup_item_unreadable',
		// What the sync banner says of a refused sign-in, a restore, an interrupted password
		// change, and its second-factor code.
		'sync.reauth_banner_refused',
		'sync.reauth_banner_restored',
		'sync.reauth_banner_interrupted',
		'sync.code_banner',
		'sync.code_placeholder',
		'sync.code_continue',
		// The passkey section of a service that offers none.
		'passkeys.not_offered',
		// The re-authentication with the Secret Key this computer keeps.
		'recover.secret_key_saved_hint',
		// The breach check's progress and its cancel.
		'watchtower.breach_progress',
		'watchtower.breach_cancelling',
		'watchtower.breach_cancelled',
		// The editor taking in a long pasted text.
		'item_editor.pasting'
	]);
	// and the singular forms ("_one") of the texts that count; the import's own sentences about
	// a file and the labels of the fields its importers make.
	const OWN_NAMESPACES = ['errors', 'import_file', 'imported_field'];
	const own = (key: string) => OWN.has(key) || OWN_NAMESPACES.includes(key.split('.')[0]) || key.endsWith('_one');
	it('hold every key of the key table', () => {
		const table = Object.keys(en).filter((k) => !own(k));
		expect(table).toHaveLength(1464);
		expect(new Set(table.map((k) => k.split('.')[0])).size).toBe(46);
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

describe('texts of the lock screen and the account entry', () => {
	// The English texts these screens are given word for word.
	const quoted: [string, string][] = [
		['lock.touchid', 'Use Touch ID to Unlock'],
		['lock.touchid_failed', 'Touch ID failed, enter master password'],
		['lock.enter_password', 'Please enter master password'],
		// Keys are written in groups of six characters; the placeholder shows them so.
		['lock.secret_key_placeholder', 'Secret Key (A3-XXXXXX-XXXXXX-...)'],
		['lock.need_secret_key', 'Secret Key required (first unlock on this device)'],
		['lock.invalid_secret_key', 'Secret Key format is invalid. Check it and try again.'],
		['lock.rate_limited', 'Too many attempts. Try again later.'],
		['lock.wrong_password', 'Wrong password'],
		['lock.too_many_attempts', 'Too many attempts. Try again in {secs}s.'],
		['lock.unlock_failed', 'Unlock failed. Please try again.'],
		['lock.enable_touchid', 'Enable Touch ID for quick unlock?'],
		['lock.enable', 'Enable'],
		['lock.touchid_enabled', 'Touch ID enabled'],
		['lock.touchid_setup_failed', 'Touch ID setup failed'],
		['lock.use_recovery_code', 'Use Recovery Code'],
		['lock.forgot_password', 'Forgot your master password?'],
		['forgot_password.warning_title', 'Resetting your password will erase all data'],
		['forgot_password.use_recovery_code', 'Use Recovery Code'],
		['forgot_password.invalid_email', 'Please enter a valid email address'],
		['forgot_password.sent_title', 'Check your email'],
		['forgot_password.paste_link_manually', 'Paste link manually'],
		['forgot_password.send_failed', 'Failed to send reset email'],
		['welcome.subtitle', 'Your passwords, only yours.'],
		['welcome.create', 'Create New Account'],
		['welcome.signin', 'Sign In to Existing Account'],
		['register.invalid_email', 'Please enter a valid email'],
		['register.too_short', 'Master password must be at least 10 characters'],
		['register.mismatch', 'Passwords do not match'],
		['register.too_weak', 'Password not strong enough'],
		['register.strength_failed', 'Strength check unavailable'],
		['register.password_requirement', '10+ characters · Strong or better'],
		['register.strength_1', 'Very Weak'],
		['register.strength_2', 'Weak'],
		['register.strength_3', 'Fair'],
		['register.strength_4', 'Strong'],
		['register.strength_5', 'Very Strong'],
		['register.save_key', 'Your Secret Key'],
		['register.copy_key', 'Copy Key'],
		['register.copied', 'Copied'],
		['register.continue', "I've saved it, continue"],
		['secret_key.saved_confirm', "I've securely saved my Secret Key"],
		['recover.paste_kit', 'Paste Emergency Kit'],
		['recover.paste_success', 'Emergency Kit details filled'],
		['recover.paste_invalid', "Clipboard doesn't contain a valid Emergency Kit link"],
		['recover.paste_failed', "Couldn't read clipboard"],
		['recover.need_secret_key', 'Secret Key is required'],
		['recover.invalid_secret_key', 'Enter the complete A3 Secret Key'],
		['recover.need_password', 'Master password is required'],
		['recover.two_factor_expired', 'Verification session expired — please sign in again'],
		['recover.two_factor_placeholder', '123456 or ABCDE-FG234'],
		['recover_code.code_format', '26 characters · hyphens optional'],
		['recover_code.invalid_code', 'Enter the complete 26-character Recovery Code'],
		['recover_code.password_requirement', '10+ characters · Strong or better'],
		['reset_password.copy_secret', 'Copy']
	];
	it.each(quoted)('%s reads exactly as given', (key, text) => {
		expect(en[key]).toBe(text);
	});

	const NAMESPACES = ['lock', 'startup', 'welcome', 'register', 'recover', 'recover_code', 'forgot_password', 'reset_password', 'verify', 'secret_key', 'common'];
	// Texts that are the same in both languages on purpose: the product, the key's name, samples.
	const SAME_IN_BOTH = new Set(['Corvane', 'Secret Key', 'you@example.com', 'https://…']);

	it('hold no placeholder text in either language', () => {
		const placeholder = (key: string) => {
			const name = key.slice(key.indexOf('.') + 1).replace(/_/g, ' ');
			return name[0].toUpperCase() + name.slice(1);
		};
		// Texts that happen to read like their key's name.
		const genuine = new Set(['Cancel', 'Save', 'Retry', 'Close', 'Email', 'Back', 'Continue', 'Done', 'Verify', 'Resend', 'Dismiss', 'Lock', 'Enable', 'Unlock', 'Copied', 'Copy', 'Wrong password', 'Passwords match', 'Paste link manually']);
		const suspects = Object.keys(en)
			.filter((key) => NAMESPACES.includes(key.split('.')[0]))
			.filter((key) => (en[key] === placeholder(key) && !genuine.has(en[key])) || (zh[key] === en[key] && !SAME_IN_BOTH.has(en[key])));
		expect(suspects).toEqual([]);
	});
});

describe('texts of the vault tools', () => {
	// The English texts these views are given word for word.
	const quoted: [string, string][] = [
		['generator.charset_required', 'Keep at least one character type enabled'],
		['generator.password_copied', 'Password copied'],
		['generator.passphrase_copied', 'Passphrase copied'],
		['generator.history', 'Recent'],
		['generator.history_private', 'Hidden and cleared when closed'],
		['watchtower.title', 'Security'],
		['watchtower.very_safe', 'Very Safe'],
		['watchtower.safe', 'Safe'],
		['watchtower.good', 'Good'],
		['watchtower.needs_improvement', 'Needs Improvement'],
		['watchtower.unsafe', 'Unsafe'],
		['watchtower.compromised', 'Compromised'],
		['watchtower.not_checked_short', 'Not checked'],
		['watchtower.weak', 'Weak'],
		['watchtower.reused', 'Reused'],
		['watchtower.insecure', 'Insecure Sites'],
		['watchtower.no_2fa', '2FA not saved'],
		['watchtower.go_fix', 'Fix'],
		['watchtower.rescan', 'Rescan'],
		['watchtower.report_stale', 'Your vault has changed. Rescan to refresh this local report.'],
		['watchtower.empty_hint', 'Add items to start checking'],
		['watchtower.check_breaches', 'Check for Breaches'],
		['watchtower.breach_offline', "Can't reach the breach-check service. Check your connection and try again."],
		['watchtower.breach_stale_age', 'Last checked at {time}. Results expire after 7 days.'],
		['watchtower.breach_stale_changed', 'Your vault changed since the check at {time}.'],
		['trash.title', 'Recently Deleted'],
		['trash.purges_today', 'Auto-deletes today'],
		['trash.restored', 'Restored'],
		['trash.deleted', 'Permanently deleted'],
		['trash.empty_btn', 'Delete All'],
		['trash.emptied', 'All items permanently deleted'],
		['trash.bulk_partial', '{success} succeeded, {failed} failed. Failed items remain selected.'],
		['archives.title', 'Data Archives'],
		['archives.verified', 'Verified'],
		['archives.legacy_unverified', 'Older format — back up again'],
		['archives.protected_badge', 'Protected'],
		['archives.weekly_checkpoint', 'Weekly'],
		['archives.automatic', 'Automatic'],
		['archives.protect', 'Protect'],
		['archives.unprotect', 'Remove Protection'],
		['archives.create_backup', 'Create backup'],
		['archives.restore_confirm_title', 'Restore this backup?'],
		['archives.restore_done', 'Restored. Restarting…'],
		['archives.restart_again', 'Try Restart Again'],
		['archives.restore_failed', 'Restore failed'],
		['wizard.title', 'Welcome to Corvane'],
		['wizard.step_of', 'Step {current} of {total}'],
		['wizard.recovery_generate', 'Generate Code'],
		['wizard.touchid_unavailable', 'Touch ID is not available on this device.'],
		['wizard.extension_check', 'Check browser connection'],
		['wizard.finish', 'Finish'],
		['wizard.exit', 'Exit wizard'],
		['wizard.finish_failed', 'Could not save your setup progress. Try again.']
	];
	it.each(quoted)('%s reads exactly as given', (key, text) => {
		expect(en[key]).toBe(text);
	});

	it('hold no placeholder text in either language', () => {
		const NAMESPACES = ['trash', 'generator', 'watchtower', 'archives', 'import_export', 'wizard'];
		const placeholder = (key: string) => {
			const name = key.slice(key.lastIndexOf('.') + 1).replace(/_/g, ' ');
			return name[0].toUpperCase() + name.slice(1);
		};
		// Texts that happen to read like their key's name.
		const genuine = new Set(['Restore', 'Restored', 'Select', 'Strength', 'Passphrase', 'Length', 'Symbols', 'Words', 'Separator', 'Space', 'Characters', 'Safe', 'Good', 'Unsafe', 'Rescan', 'Compromised', 'Weak', 'Reused', 'Recommended', 'Import', 'Imported', 'Export', 'Back', 'Done', 'Verified', 'Automatic', 'Protect', 'Skip', 'Next', 'Finish', 'Very safe', 'Needs improvement', 'All good', 'Export password', 'New items', 'Import complete', 'Password copied', 'Passphrase copied', 'Create backup', 'Restore failed']);
		const suspects = Object.keys(en)
			.filter((key) => NAMESPACES.includes(key.split('.')[0]))
			.filter((key) => (en[key] === placeholder(key) && !genuine.has(en[key])) || zh[key] === en[key]);
		expect(suspects).toEqual([]);
	});
});

describe('texts of the settings window and its neighbours', () => {
	// The English texts these screens are given word for word (on this platform the menu bar
	// is the tray, ⌘ is Ctrl, and a Mac is this computer).
	const quoted: [string, string][] = [
		['settings.general', 'General'],
		['settings.account', 'Account'],
		['settings.security', 'Security'],
		['settings.sync_devices', 'Sync & Devices'],
		['settings.conflicts_badge', '{count} sync conflicts'],
		['settings.data_recovery', 'Data & Recovery'],
		['settings.shortcuts', 'Shortcuts'],
		['settings.about', 'About'],
		['settings.lock_now', 'Lock Corvane'],
		['settings.load_failed', 'Settings unavailable'],
		['settings.load_failed_hint', 'No values were changed. Retry to load your saved settings.'],
		['settings.save_failed', 'Failed to save setting'],
		['settings.save_lock_timeout_failed', 'Failed to save lock timeout'],
		['settings.theme_light', 'Light'],
		['settings.theme_dark', 'Dark'],
		['settings.theme_system', 'System'],
		['settings.website_icons', 'Show website icons'],
		['settings.auto_lock', 'Auto Lock Timeout'],
		['settings.lock_never', 'Never'],
		['settings.clear_clipboard', 'Clear Clipboard After Copy'],
		['settings.clipboard_delay', 'Clipboard Clear Delay'],
		['settings.delay_20s', '20 seconds'],
		['settings.delay_60s', '60 seconds'],
		['settings.delay_120s', '2 minutes'],
		['settings.delay_never', 'Never'],
		['settings.biometric', 'Biometric Unlock (Touch ID)'],
		['settings.bio_setup_prompt', 'Enter master password to enable Touch ID'],
		['settings.bio_wrong_password', 'Wrong password, please try again'],
		['settings.bio_setup_failed', 'Touch ID setup failed'],
		['settings.bio_disable_confirm_title', 'Disable Touch ID?'],
		['settings.change_password', 'Change Master Password'],
		['settings.enter_current_password', 'Please enter current password'],
		['settings.password_min_length', 'Master password must be at least 10 characters'],
		['settings.passwords_mismatch', 'Passwords do not match'],
		['settings.password_too_weak', 'Password too weak, use a more complex password'],
		['settings.password_changed', 'Master password changed successfully'],
		['settings.account_verified', 'Verified'],
		['settings.account_unverified', 'Not verified'],
		['settings.delete_account', 'Delete Account'],
		['settings.delete_account_type_email', 'Type your account email to confirm'],
		['settings.account_deleted', 'Account deleted'],
		['settings.account_delete_failed', 'Failed to delete account'],
		['settings.recovery_code_generate', 'Generate Recovery Code'],
		['settings.recovery_code_copy', 'Copy'],
		['settings.recovery_code_copied', 'Copied'],
		['settings.emergency_kit', 'Emergency Kit'],
		['settings.import_export_items', 'Import / Export Items'],
		['settings.global_show', 'Show / focus Corvane'],
		['settings.global_lock', 'Lock vault (anywhere)'],
		['settings.shortcuts_active', 'Active'],
		['settings.shortcuts_unavailable', 'Unavailable'],
		['settings.shortcuts_checking', 'Checking…'],
		['settings.shortcuts_status_failed', 'Shortcut status unavailable'],
		['settings.shortcuts_disabled', 'Disabled'],
		['settings.lock_shortcut', 'Lock Vault with Ctrl+L'],
		['settings.diagnostics_export', 'Export Diagnostics'],
		['settings.diagnostics_exported', 'Diagnostics exported'],
		['settings.version', 'Version {version}'],
		['settings.check_updates', 'Check for Updates'],
		['settings.auto_check_updates', 'Automatic updates'],
		// Said as it is on every desktop: the window hides, and the tray shows only where there is one.
		['settings.fixed_window_policy', 'Closing the window keeps Corvane running in the background, in the tray where your desktop shows one. Open Corvane again to bring the window back, or press Ctrl+Q to quit.'],
		['settings.fixed_lock_policy', 'Corvane also locks right away when your computer sleeps, the display turns off, or you switch users.'],
		['two_factor.invalid_code_format', 'Code must be 6 digits'],
		['two_factor.rotated', 'Authenticator replaced. Existing backup codes remain valid.'],
		['two_factor.low_codes', 'Only a few backup codes remain. Generate a new set before you lose access to your authenticator.'],
		['two_factor.requires_cloud', 'Connect a cloud account to manage two-factor authentication.'],
		['passkeys.disable_warning', 'Disabling 2FA also revokes all account Passkeys.'],
		['passkeys.add', 'Add Passkey'],
		['sync.status_unavailable', 'Status unavailable'],
		['sync.syncing', 'Syncing...'],
		['sync.offline', 'Offline'],
		['sync.error', 'Sync Error'],
		['sync.pending_status', 'Pending'],
		['sync.synced', 'Synced'],
		['sync.ready', 'Ready to sync'],
		['sync.sync_now', 'Sync Now'],
		['sync.manual_complete', 'Sync complete'],
		['sync.manual_pending', 'Sync finished with changes still pending'],
		['sync.manual_result', 'Pulled {pulled}, pushed {pushed}, auto-merged {merged}, unresolved conflicts {conflicts}'],
		['sync.revoke', 'Revoke'],
		['sync.logout_success', 'Cloud sync disconnected'],
		['sync.disconnected_hint', 'Cloud sync is not connected on this computer. Your local vault remains available.'],
		['sync.disconnected_action', "Unlock with the account's current credentials to restore the cloud session."],
		['updater.checking', 'Checking for updates…'],
		['updater.up_to_date', 'You are on the latest version']
	];
	it.each(quoted)('%s reads exactly as given', (key, text) => {
		expect(en[key]).toBe(text);
	});

	const NAMESPACES = ['settings', 'two_factor', 'updater', 'window', 'sync', 'mpw', 'passkeys', 'emergency', 'shares', 'tofu'];
	// Texts that are the same in both languages on purpose.
	const SAME_IN_BOTH = new Set(['Corvane', 'Secret Key']);
	it('hold no placeholder text in either language', () => {
		const placeholder = (key: string) => {
			const name = key.slice(key.indexOf('.') + 1).replace(/_/g, ' ');
			return name[0].toUpperCase() + name.slice(1);
		};
		// Texts that happen to read like their key's name.
		const genuine = new Set(['General', 'Security', 'Shortcuts', 'About', 'Appearance', 'Theme', 'Language', 'Sharing', 'Diagnostics exported', 'Quick search', 'New item', 'Lock vault', 'Generate password', 'Version unavailable', 'Website', 'Support', 'Resources', 'Settings', 'Cancel', 'Account', 'Danger zone', 'Account deleted', 'Fingerprint', 'Accept', 'Decline', 'Approve', 'Unknown owner', 'Permission', 'Item', 'View', 'Shared item', 'Next', 'Back', 'Verify', 'Done', 'Retry', 'Current code', 'Later', 'Minimize', 'Maximize', 'Restore', 'Close', 'Synced', 'Offline', 'Not synced yet', 'Devices', 'Revoke', 'Rename', 'Device name', 'Disconnect', 'Retry sync', 'Refresh', 'Unknown time', 'Status unavailable', 'Lock to reconnect', 'Name', 'Restart now']);
		const suspects = Object.keys(en)
			.filter((key) => NAMESPACES.includes(key.split('.')[0]))
			.filter((key) => (en[key] === placeholder(key) && !genuine.has(en[key])) || (zh[key] === en[key] && !SAME_IN_BOTH.has(en[key])));
		expect(suspects).toEqual([]);
	});
});
