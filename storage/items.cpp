// Item rows, their version archive, the trash and the sync bookkeeping of items.
// Every value is sealed by the caller; nothing here sees plaintext.
//
// Timestamps are compared and ordered as text. That is sound only because each
// column has one writer form: item times are written from a Timestamp in the
// database form ("+00:00", fewest fraction digits); the queue's creation time and
// a conflict's detection time, which the sync engine orders and compares, in the
// fixed-width form of sync_time_text.
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/backup.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/row_decoders.hpp"
#include "storage/sync_records.hpp"

namespace corvane::storage {
namespace {

constexpr std::string_view kItemColumns =
    "id, data, revision, updated_at, deleted, folder_id, favorite, enc_item_key";

std::string item_query(std::string_view tail) {
    std::string sql = "SELECT ";
    sql += kItemColumns;
    sql += " FROM vault_items";
    sql += tail;
    return sql;
}

std::expected<std::int64_t, StorageError> read_optional_int64_as_zero(const Row& row) {
    auto value = row.get_optional_int64(0);
    if (!value) return std::unexpected(value.error());
    return value->value_or(0);
}

}  // namespace

// ---- Reads

std::expected<std::vector<VaultItemRecord>, StorageError> Database::list_items() {
    return query_list(item_query(" WHERE deleted = 0 ORDER BY updated_at DESC"),
                      row_to_item_record);
}

std::expected<std::vector<VaultItemRecord>, StorageError> Database::list_all_items() {
    return query_list(item_query(" ORDER BY updated_at DESC"), row_to_item_record);
}

std::expected<std::vector<VaultItemRecord>, StorageError> Database::list_deleted_items() {
    return query_list(item_query(" WHERE deleted = 1 ORDER BY updated_at DESC"),
                      row_to_item_record);
}

std::expected<std::optional<VaultItemRecord>, StorageError> Database::get_item(
    const common::Uuid& id) {
    return query_optional(kSelectItemByIdSql, row_to_item_record, id);
}

std::expected<std::vector<ItemVersionRecord>, StorageError> Database::list_all_item_versions() {
    return query_list(
        "SELECT id, item_id, data, enc_item_key, source_revision, source_updated_at, deleted, "
        "folder_id, favorite, archived_at, reason, checksum_sha256 FROM item_versions "
        "ORDER BY archived_at DESC, rowid DESC",
        row_to_item_version_record);
}

std::expected<std::optional<std::int64_t>, StorageError> Database::get_item_server_revision(
    const common::Uuid& id) {
    return query_optional(kSelectServerRevisionSql, read_int64, id);
}

std::expected<std::optional<std::int64_t>, StorageError> Database::sync_queue_base_revision(
    const common::Uuid& item_id) {
    return query_optional(kSelectQueueBaseRevisionSql, read_optional_int64_as_zero, item_id);
}

// ---- Writes

std::expected<void, StorageError> Database::upsert_item(const VaultItemRecord& item) {
    auto written = execute(kUpsertItemSql, item.id, item.data, item.revision, item.updated_at,
                           item.deleted, item.folder_id, item.favorite, item.enc_item_key);
    if (!written) return std::unexpected(written.error());
    return {};
}

std::expected<void, StorageError> Database::upsert_item_with_version(
    const VaultItemRecord& item, const VaultItemRecord* previous, std::string_view reason) {
    if (previous == nullptr) return upsert_item(item);
    if (previous->id != item.id) {
        return std::unexpected(
            StorageError::serialization("item version id does not match current item"));
    }
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        const std::string checksum = sha256_hex(previous->data);
        auto archived = execute(kArchiveItemVersionSql, common::Uuid::new_v4(), previous->id,
                                previous->data, previous->enc_item_key, previous->revision,
                                previous->updated_at, previous->deleted, previous->folder_id,
                                previous->favorite, clock().now(), reason, checksum);
        if (!archived) return std::unexpected(archived.error());
        if (auto written = upsert_item(item); !written) return written;
        auto trimmed = execute(kTrimItemVersionsSql, previous->id, kMaxItemVersions);
        if (!trimmed) return std::unexpected(trimmed.error());
        return {};
    });
}

std::expected<void, StorageError> Database::save_local_item(const VaultItemRecord& item,
                                                            const VaultItemRecord* previous,
                                                            std::string_view reason) {
    return deferred_transaction([&]() -> std::expected<void, StorageError> {
        if (auto written = upsert_item_with_version(item, previous, reason); !written)
            return written;
        return enqueue_local_item(item, kQueueUpsert);
    });
}

std::expected<void, StorageError> Database::soft_delete_item(const common::Uuid& id) {
    auto updated = execute("UPDATE vault_items SET deleted = 1, updated_at = ?2 WHERE id = ?1", id,
                           clock().now());
    if (!updated) return std::unexpected(updated.error());
    return {};
}

std::expected<void, StorageError> Database::delete_local_item(const common::Uuid& id) {
    return deferred_transaction([&]() -> std::expected<void, StorageError> {
        // An item already in the trash keeps its deletion time (and so its place in
        // the 30-day purge) and is not queued a second time.
        auto trashed = execute(
            "UPDATE vault_items SET deleted = 1, updated_at = ?2 WHERE id = ?1 AND deleted = 0", id,
            clock().now());
        if (!trashed) return std::unexpected(trashed.error());
        if (*trashed == 0) return {};
        auto row = get_item(id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        return enqueue_local_item(**row, kQueueDelete);
    });
}

std::expected<void, StorageError> Database::restore_item(const common::Uuid& id) {
    auto row = get_item(id);
    if (!row) return std::unexpected(row.error());
    if (!*row || !(*row)->deleted)
        return std::unexpected(StorageError::not_found("Item not in trash"));
    const VaultItemRecord trashed = **row;
    VaultItemRecord restored = std::move(**row);
    restored.deleted = false;
    restored.revision += 1;
    restored.updated_at = clock().now();
    // The folder stays as the row (and its sealed item) names it: one deleted since
    // shows as none, and clearing it here alone would set the column against the
    // sealed item at the service too.
    // The trashed state is archived like any other replaced state.
    return save_local_item(restored, &trashed, kReasonTrashRestore);
}

std::expected<void, StorageError> Database::purge_item(const common::Uuid& id) {
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        auto removed = execute("DELETE FROM vault_items WHERE id = ?1 AND deleted = 1", id);
        if (!removed) return std::unexpected(removed.error());
        // A live item, or none: nothing is erased, and the caller hears so.
        if (*removed == 0) return std::unexpected(StorageError::not_found("Item not in trash"));
        auto versions = execute("DELETE FROM item_versions WHERE item_id = ?1", id);
        if (!versions) return std::unexpected(versions.error());
        return {};
    });
}

std::expected<std::uint64_t, StorageError> Database::purge_old_deleted(std::int64_t days) {
    common::Timestamp cutoff = clock().now();
    std::int64_t age_seconds = 0;
    // An age past the date range would overflow; refuse it rather than purge by
    // a wrapped-around cut-off.
    if (__builtin_mul_overflow(days, std::int64_t{86'400}, &age_seconds) ||
        __builtin_sub_overflow(cutoff.seconds, age_seconds, &cutoff.seconds)) {
        return std::unexpected(
            StorageError::database("Purge age out of range: " + std::to_string(days) + " days"));
    }
    const std::string cutoff_text = common::format_rfc3339_offset(cutoff);
    auto count = immediate_scope([&]() -> std::expected<std::uint64_t, StorageError> {
        auto versions = execute(
            "DELETE FROM item_versions WHERE item_id IN (SELECT id FROM vault_items WHERE deleted "
            "= 1 "
            "AND updated_at < ?1)",
            cutoff_text);
        if (!versions) return std::unexpected(versions.error());
        auto items =
            execute("DELETE FROM vault_items WHERE deleted = 1 AND updated_at < ?1", cutoff_text);
        if (!items) return std::unexpected(items.error());
        return static_cast<std::uint64_t>(*items);
    });
    if (!count) return count;
    common::log_info("Purged " + std::to_string(*count) + " old deleted items (>" +
                     std::to_string(days) + " days)");
    return count;
}

std::expected<void, StorageError> Database::enqueue_local_item(const VaultItemRecord& item,
                                                               std::string_view operation) {
    auto server_revision = get_item_server_revision(item.id);
    if (!server_revision) return std::unexpected(server_revision.error());
    auto queued = execute(
        "INSERT INTO sync_queue (id, item_id, operation, data, created_at, retry_count, "
        "base_revision, "
        "enc_item_key, folder_id, favorite) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9)",
        common::Uuid::new_v4(), item.id, operation, item.data, sync_time_text(item.updated_at),
        server_revision->value_or(0), item.enc_item_key, item.folder_id, item.favorite);
    if (!queued) return std::unexpected(queued.error());
    // The new row carries the item's folder and favourite as they are now; an
    // override left by a detached folder would put the older ones over them.
    return delete_setting(std::string(kQueueMetaPrefix) + item.id.to_string());
}

std::expected<void, StorageError> Database::set_item_server_revision(const common::Uuid& id,
                                                                     std::int64_t server_revision) {
    auto updated = execute(kSetServerRevisionSql, id, server_revision);
    if (!updated) return std::unexpected(updated.error());
    return {};
}

std::expected<void, StorageError> Database::insert_conflict(
    const common::Uuid& item_id, std::span<const std::uint8_t> local_data,
    std::span<const std::uint8_t> remote_data,
    std::optional<std::span<const std::uint8_t>> remote_enc_item_key, std::int64_t remote_revision,
    common::Timestamp remote_updated_at, bool remote_deleted,
    const std::optional<common::Uuid>& remote_folder_id, bool remote_favorite,
    std::string_view detected_at) {
    // The detection time orders an item's rows (the newest is its current
    // conflict), so a time given in another offset or precision is stored in the
    // one fixed form; text that is no time at all is refused.
    auto detected = normalize_sync_time(detected_at);
    if (!detected) {
        return std::unexpected(
            StorageError::serialization("Invalid conflict detection time: " + detected.error()));
    }
    auto written = execute(kInsertConflictSql, item_id, local_data, remote_data,
                           remote_enc_item_key, remote_revision, remote_updated_at, remote_deleted,
                           remote_folder_id, remote_favorite, *detected);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace corvane::storage
