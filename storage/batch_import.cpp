// The one write of a whole import: folders, sealed item rows and settings rows in
// a single immediate transaction, so that an import lands completely or not at
// all. Replaced items are archived, every written item is queued for sync and
// every written folder is marked for push.
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "common/uuid.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/row_decoders.hpp"
#include "storage/sync_records.hpp"

namespace corvane::storage {

std::expected<void, StorageError> Database::batch_import_folders_items_and_settings(
    std::span<const FolderRecord> folders, std::span<const VaultItemRecord> items,
    std::span<const std::pair<std::string, std::string>> settings) {
    // Bad input is refused before the write lock is taken.
    {
        std::unordered_set<common::Uuid> seen;
        seen.reserve(folders.size());
        for (const FolderRecord& folder : folders) {
            if (!seen.insert(folder.id).second) {
                return std::unexpected(
                    StorageError::duplicate_item("collection " + folder.id.to_string() +
                                                 " appears more than once in one import"));
            }
        }
    }
    {
        std::unordered_set<common::Uuid> seen;
        seen.reserve(items.size());
        for (const VaultItemRecord& item : items) {
            if (!seen.insert(item.id).second) {
                return std::unexpected(StorageError::duplicate_item(
                    "item " + item.id.to_string() + " appears more than once in one import"));
            }
        }
    }

    if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return begun;

    auto body = [&]() -> std::expected<void, StorageError> {
        // A live folder of the same id is left as it is; a tombstone is revived.
        auto folder_statement = prepare(
            "INSERT INTO folders (id, name, parent_id, created_at, sync_dirty) "
            "VALUES (?1, ?2, ?3, ?4, 1) "
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, parent_id = excluded.parent_id, "
            "deleted = 0, sync_dirty = 1 WHERE folders.deleted = 1");
        if (!folder_statement) return std::unexpected(folder_statement.error());
        for (const FolderRecord& folder : folders) {
            if (auto valid = validate_folder_parent(folder.id, folder.parent_id); !valid)
                return valid;
            if (auto written = run_prepared(*folder_statement, folder.id, folder.name,
                                            folder.parent_id, folder.created_at);
                !written) {
                return written;
            }
        }

        // Every per-item statement is prepared once and rebound: with the engine's
        // memory security on, each preparation costs locked allocations, which
        // would dominate an import of thousands of rows.
        auto folder_live =
            prepare("SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1 AND deleted = 0)");
        if (!folder_live) return std::unexpected(folder_live.error());
        auto current_row = prepare(kSelectItemByIdSql);
        if (!current_row) return std::unexpected(current_row.error());
        auto upsert = prepare(kUpsertItemSql);
        if (!upsert) return std::unexpected(upsert.error());
        auto server_revision = prepare(kSelectServerRevisionSql);
        if (!server_revision) return std::unexpected(server_revision.error());
        auto queue_statement = prepare(kInsertUpsertQueueRowSql);
        if (!queue_statement) return std::unexpected(queue_statement.error());

        for (const VaultItemRecord& item : items) {
            if (item.folder_id) {
                auto live = query_prepared(*folder_live, read_flag, *item.folder_id);
                if (!live) return std::unexpected(live.error());
                if (!*live || !**live) {
                    return std::unexpected(StorageError::invalid_folder_hierarchy(
                        "item " + item.id.to_string() + " references missing collection " +
                        item.folder_id->to_string()));
                }
            }
            auto current = query_prepared(*current_row, row_to_item_record, item.id);
            if (!current) return std::unexpected(current.error());
            if (*current) {
                // A replaced row is archived first, with the reason of its state.
                const std::string_view reason =
                    (*current)->deleted ? kReasonImportRestore : kReasonImportHierarchyRealign;
                if (auto written = upsert_item_with_version(item, &**current, reason); !written)
                    return written;
            } else if (auto written = run_prepared(*upsert, item.id, item.data, item.revision,
                                                   item.updated_at, item.deleted, item.folder_id,
                                                   item.favorite, item.enc_item_key);
                       !written) {
                return written;
            }
            auto base_revision = query_prepared(*server_revision, read_int64, item.id);
            if (!base_revision) return std::unexpected(base_revision.error());
            if (!*base_revision)
                return std::unexpected(StorageError::database("Query returned no rows"));
            if (auto queued =
                    run_prepared(*queue_statement, common::Uuid::new_v4(), item.id, item.data,
                                 sync_time_text(item.updated_at), **base_revision,
                                 item.enc_item_key, item.folder_id, item.favorite);
                !queued) {
                return queued;
            }
        }

        auto settings_statement =
            prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
        if (!settings_statement) return std::unexpected(settings_statement.error());
        for (const auto& [key, value] : settings) {
            if (auto written = run_prepared(*settings_statement, key, value); !written)
                return written;
        }
        return {};
    };

    if (auto imported = body(); !imported) {
        rollback_quietly();
        return imported;
    }
    return commit();
}

}  // namespace corvane::storage
