import { describe, expect, it } from 'vitest';
import { en } from '$lib/i18n/en';
import { zh } from '$lib/i18n/zh';

describe('texts of the vault window and the item detail and editor', () => {
	// The English texts these screens are given word for word.
	const quoted: [string, string][] = [
		['sidebar.all_items', 'All Items'],
		['sidebar.favorites', 'Favorites'],
		['sidebar.security_center', 'Security'],
		['sidebar.folders', 'Collections'],
		['sidebar.settings', 'Settings'],
		['collection.uncategorized', 'Uncategorized'],
		['collection.top_level', 'Top level'],
		['collection.moved', 'Moved to collection'],
		['collection.operation_failed', 'Collection operation failed'],
		['collection.delete_message', 'Items in this collection become uncategorized and direct subcollections move to the top level. This change syncs to your other devices.'],
		['titlebar.search_in', 'Filter {context}…'],
		['item_list.sort_by', 'Sort by'],
		['item_list.today', 'Today'],
		['item_list.this_week', 'This Week'],
		['item_list.earlier', 'Earlier'],
		['item_list.sort_name', 'Name'],
		['item_list.sort_created', 'Created'],
		['item_list.selected_count', '{count} selected'],
		['item_list.copy_failed', 'Copy failed'],
		['item_list.no_password', 'No password field'],
		['item_list.no_username', 'No username field'],
		['item_list.no_otp', 'No one-time password'],
		['item_list.password_copied', 'Password copied'],
		['item_list.favorite_failed', 'Could not update favorites.'],
		['item_list.moved_to', 'Moved to {name}'],
		['item_list.move_failed', 'Could not move the item.'],
		['item_list.bulk_partial', '{succeeded} updated, {failed} failed'],
		['item_list.bulk_retry', 'Retry the remaining selection.'],
		['item_list.bulk_failed', 'Bulk action failed'],
		['item_list.bulk_favorited', 'Favorited {count} items'],
		['item_list.bulk_moved', 'Moved {count} items'],
		['item_list.delete_partial', '{count} items are still in Recently Deleted. Restore them from there.'],
		['item_list.bulk_deleted', 'Deleted {count} items'],
		['item_list.bulk_restored', 'Restored {count} items'],
		['item_list.action_expired', 'This action is no longer available.'],
		['item_detail.deleted', 'Deleted "{name}"'],
		['item_detail.delete_failed', 'Delete failed'],
		['item_detail.undo', 'Undo'],
		['item_detail.restored', 'Restored'],
		['item_detail.open_failed', 'Failed to open link'],
		['item_detail.load_failed', 'Failed to load item'],
		['item_detail.just_modified', 'Just modified'],
		['item_detail.modified_on', 'Modified {date}'],
		['item_detail.otp_unavailable', 'Could not generate this one-time code.'],
		['item_detail.restore_version', 'Restore'],
		['item_detail.restore_version_title', 'Restore this version?'],
		['item_detail.version_restored', 'Restored to this version'],
		['attachment.too_large', 'File too large (max {max})'],
		['attachment.requires_sync', 'Attachments require cloud sync to be enabled'],
		['picker.title', 'New Item'],
		['picker.more_types', 'More Types'],
		['picker.server', 'Server / SSH'],
		['picker.wifi', 'Wi-Fi Password'],
		['empty.no_match', 'No items match "{query}"'],
		['empty.clear_search', 'Clear Search'],
		['empty.add_first', 'Add Your First Item'],
		['empty.new_item', 'New Item'],
		['empty.import_hint', 'Import from 1Password, Bitwarden, and more'],
		['empty.select_item', 'Select an Item'],
		['sync.syncing', 'Syncing...'],
		['sync.pending_count', '{count} pending'],
		['sync.last_sync', 'Last synced: {time}'],
		['sync.not_synced_yet', 'Not synced yet'],
		['sync.offline_banner', 'Offline — sync paused'],
		['sync.lock_to_reconnect', 'Lock to reconnect'],
		['sync.event_auth_expired', 'Authentication expired. Please re-login.'],
		['sync.event_logged_out', 'Logged out: {reason}'],
		['sync.event_mpw_changed', 'Master password changed on another device. Please re-login to cloud sync.'],
		['sync.reauth_banner_expired', 'Cloud session ended. Re-authenticate to resume sync.'],
		['sync.reauth_banner', 'Cloud sync needs re-authentication: master password changed elsewhere'],
		['sync.reauth_relogin', 'Re-login'],
		['sync.reauth_disconnect', 'Disconnect'],
		['conflicts.dialog_reveal_secrets', 'Show secrets for 30 seconds'],
		['conflicts.keep_local', 'Keep local'],
		['conflicts.keep_remote', 'Keep remote'],
		['conflicts.dialog_details', 'Details']
	];
	it.each(quoted)('%s reads exactly as given', (key, text) => {
		expect(en[key]).toBe(text);
	});

	const NAMESPACES = ['sidebar', 'collection', 'item_detail', 'attachment', 'item_editor', 'item_list', 'empty', 'titlebar', 'search', 'picker', 'field', 'default_field', 'type', 'notifications', 'conflicts', 'import_file', 'imported_field'];

	// The placeholders these replace read the same in both languages; a written text has its own
	// Chinese wording (in Chinese characters) for every key.
	it('hold a Chinese text of its own for every key', () => {
		const untranslated = Object.keys(en)
			.filter((key) => NAMESPACES.includes(key.split('.')[0]))
			.filter((key) => zh[key] === en[key] || !/\p{Script=Han}/u.test(zh[key]));
		expect(untranslated).toEqual([]);
	});
});
