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

// The item row statements shared by the single-item writes and the batch import,
// so that both write a row the same way.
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

}  // namespace corvane::storage
