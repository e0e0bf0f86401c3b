// Fixed texts and limits of the item tables: sync-queue operations, the reasons
// an earlier state of an item is archived, and the size of each item's archive.
// The texts are stored in rows and read by the sync engine and the verified
// backup, so they cannot change without breaking existing databases.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::storage {

// `sync_queue`.`operation`.
inline constexpr std::string_view kQueueUpsert = "Upsert";
inline constexpr std::string_view kQueueDelete = "Delete";

// `item_versions`.`reason`.
inline constexpr std::string_view kReasonUserEdit = "user_edit";
inline constexpr std::string_view kReasonSyncRemote = "sync_remote";
inline constexpr std::string_view kReasonAutoMergeLocal = "auto_merge_local";
inline constexpr std::string_view kReasonAutoMergeRemote = "auto_merge_remote";
inline constexpr std::string_view kReasonConflictKeepLocalRemote = "conflict_keep_local_remote";
inline constexpr std::string_view kReasonConflictUseRemote = "conflict_use_remote";
inline constexpr std::string_view kReasonImportRestore = "import_restore";
inline constexpr std::string_view kReasonImportHierarchyRealign = "import_hierarchy_realign";
inline constexpr std::string_view kReasonTrashRestore = "trash_restore";

// Archived versions kept per item; older ones are trimmed as new ones arrive.
inline constexpr std::int64_t kMaxItemVersions = 50;

// The item row statements shared by the single-item writes, the batch import and
// the pulled pages, so that all of them write a row the same way.
inline constexpr std::string_view kSelectItemByIdSql =
    "SELECT id, data, revision, updated_at, deleted, folder_id, favorite, enc_item_key FROM "
    "vault_items "
    "WHERE id = ?1";
// Parameters: id, data, revision, updated_at, deleted, folder_id, favorite,
// enc_item_key. `server_revision` keeps its stored value.
inline constexpr std::string_view kUpsertItemSql =
    "INSERT INTO vault_items (id, data, revision, updated_at, deleted, folder_id, favorite, "
    "enc_item_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET data = excluded.data, revision = excluded.revision, "
    "updated_at = excluded.updated_at, deleted = excluded.deleted, folder_id = excluded.folder_id, "
    "favorite = excluded.favorite, enc_item_key = excluded.enc_item_key";
// Parameter: id.
inline constexpr std::string_view kSelectServerRevisionSql =
    "SELECT server_revision FROM vault_items WHERE id = ?1";
// Parameters: id, server_revision.
inline constexpr std::string_view kSetServerRevisionSql =
    "UPDATE vault_items SET server_revision = ?2 WHERE id = ?1";
// The oldest queued change of an item carries the server revision that its
// pending local edits started from; rowid is the insertion order. Parameter: id.
inline constexpr std::string_view kSelectQueueBaseRevisionSql =
    "SELECT base_revision FROM sync_queue WHERE item_id = ?1 ORDER BY rowid LIMIT 1";
// Parameters: id, item_id, data, created_at, base_revision, enc_item_key,
// folder_id, favorite.
inline constexpr std::string_view kInsertUpsertQueueRowSql =
    "INSERT INTO sync_queue (id, item_id, operation, data, created_at, retry_count, "
    "base_revision, enc_item_key, folder_id, favorite) "
    "VALUES (?1, ?2, 'Upsert', ?3, ?4, 0, ?5, ?6, ?7, ?8)";
// Parameters: id, item_id, data, enc_item_key, source_revision, source_updated_at,
// deleted, folder_id, favorite, archived_at, reason, checksum_sha256.
inline constexpr std::string_view kArchiveItemVersionSql =
    "INSERT INTO item_versions (id, item_id, data, enc_item_key, source_revision, "
    "source_updated_at, deleted, folder_id, favorite, archived_at, reason, checksum_sha256) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// Keeps the newest versions of an item. Parameters: item_id, how many.
inline constexpr std::string_view kTrimItemVersionsSql =
    "DELETE FROM item_versions WHERE item_id = ?1 AND id NOT IN (SELECT id FROM item_versions "
    "WHERE item_id = ?1 ORDER BY archived_at DESC, rowid DESC LIMIT ?2)";
// Parameters: item_id, local_data, remote_data, remote_enc_item_key,
// remote_revision, remote_updated_at, remote_deleted, remote_folder_id,
// remote_favorite, detected_at.
inline constexpr std::string_view kInsertConflictSql =
    "INSERT OR REPLACE INTO sync_conflicts (item_id, local_data, remote_data, "
    "remote_enc_item_key, remote_revision, remote_updated_at, remote_deleted, "
    "remote_folder_id, remote_favorite, remote_metadata_complete, detected_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10)";

}  // namespace corvane::storage
