// The statements of the sync engine's bookkeeping: the queue of local changes as a
// push reads and acknowledges it, the pending count, and the conflict rows as they
// are listed and resolved. The SQL texts are part of how the engine reads rows
// written by earlier versions, so their meaning cannot change.
#include <string>

#include "storage/backup.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/pulled_page.hpp"
#include "storage/sync_records.hpp"

namespace corvane::storage {

// Keeps the rows through which local changes wait for a push, pulled items reach the item tables,
// and conflicts stay until they are settled. Queries here fetch columns by position in a row
// reader, so a SELECT list and its reader have to change together. Times are brought to one
// fixed-width text first, because MAX and ORDER BY compare them as text. A PulledPageWriter must
// come from prepare(), which compiles its statements, before context(), write() or conflict() can
// run. Local edits take the other path: they are listed as queue heads, then removed, rebased or
// settled by item id.
std::string sync_time_text(common::Timestamp t) { return common::format_rfc3339_micros_z(t); }

// Parsing and rendering again folds offset and precision into one spelling:
// "2024-05-01T10:15:30.25+02:00" comes out as "2024-05-01T08:15:30.250000Z".
std::expected<std::string, std::string> normalize_sync_time(std::string_view text) {
    auto parsed = common::parse_rfc3339(text);
    if (!parsed) return std::unexpected(parsed.error());
    return sync_time_text(*parsed);
}

// The raw comparison applies as soon as one side fails to parse. A readable time therefore never
// equals an unreadable one, while two identical broken texts still match.
bool same_sync_time(std::string_view a, std::string_view b) {
    auto fixed_a = normalize_sync_time(a);
    auto fixed_b = normalize_sync_time(b);
    if (fixed_a && fixed_b) return *fixed_a == *fixed_b;
    return a == b;
}

namespace {

// Indexes 0 to 9 follow the SELECT list of list_sync_queue_heads. The first column that cannot be
// read ends the conversion with its error, and no partly filled row is returned.
std::expected<QueueRow, StorageError> row_to_queue_row(const Row& row) {
    QueueRow out;
    auto id = row.get_text(0);
    if (!id) return std::unexpected(id.error());
    out.id = std::move(*id);
    auto item_id = row.get_text(1);
    if (!item_id) return std::unexpected(item_id.error());
    out.item_id = std::move(*item_id);
    auto operation = row.get_text(2);
    if (!operation) return std::unexpected(operation.error());
    out.operation = std::move(*operation);
    auto data = row.get_blob(3);
    if (!data) return std::unexpected(data.error());
    out.data = std::move(*data);
    auto created_at = row.get_text(4);
    if (!created_at) return std::unexpected(created_at.error());
    out.created_at = std::move(*created_at);
    // Two layers are unwrapped for a nullable column: the outer one is a failed read and returns
    // an error, the inner one is an absent value and is stored as it is.
    auto key = row.get_optional_blob(5);
    if (!key) return std::unexpected(key.error());
    out.enc_item_key = std::move(*key);
    auto base = row.get_optional_int64(6);
    if (!base) return std::unexpected(base.error());
    out.base_revision = *base;
    auto folder = row.get_optional_text(7);
    if (!folder) return std::unexpected(folder.error());
    out.folder_id = std::move(*folder);
    auto favorite = row.get_flag(8);
    if (!favorite) return std::unexpected(favorite.error());
    out.favorite = *favorite;
    // The rowid is carried along because remove_pushed_queue_rows takes one as its upper bound;
    // the text id alone gives no order among an item's rows.
    auto row_id = row.get_int64(9);
    if (!row_id) return std::unexpected(row_id.error());
    out.row_id = *row_id;
    return out;
}

// Column order is that of list_current_conflicts. It is not interchangeable with
// row_to_remote_fields: the completeness flag sits at index 4 here and at index 7 there.
std::expected<ConflictRecord, StorageError> row_to_conflict(const Row& row) {
    ConflictRecord out;
    auto item_id = row.get_text(0);
    if (!item_id) return std::unexpected(item_id.error());
    out.item_id = std::move(*item_id);
    auto local = row.get_blob(1);
    if (!local) return std::unexpected(local.error());
    out.local_data = std::move(*local);
    auto remote = row.get_blob(2);
    if (!remote) return std::unexpected(remote.error());
    out.remote_data = std::move(*remote);
    auto detected = row.get_text(3);
    if (!detected) return std::unexpected(detected.error());
    out.detected_at = std::move(*detected);
    auto complete = row.get_flag(4);
    if (!complete) return std::unexpected(complete.error());
    out.remote_metadata_complete = *complete;
    auto key = row.get_optional_blob(5);
    if (!key) return std::unexpected(key.error());
    out.remote_enc_item_key = std::move(*key);
    auto revision = row.get_optional_int64(6);
    if (!revision) return std::unexpected(revision.error());
    out.remote_revision = *revision;
    auto updated = row.get_optional_text(7);
    if (!updated) return std::unexpected(updated.error());
    out.remote_updated_at = std::move(*updated);
    auto deleted = row.get_flag(8);
    if (!deleted) return std::unexpected(deleted.error());
    out.remote_deleted = *deleted;
    auto folder = row.get_optional_text(9);
    if (!folder) return std::unexpected(folder.error());
    out.remote_folder_id = std::move(*folder);
    auto favorite = row.get_flag(10);
    if (!favorite) return std::unexpected(favorite.error());
    out.remote_favorite = *favorite;
    return out;
}

// Reads the SELECT list of newest_conflict, which leaves out the item id and the local data and
// puts detected_at last, at index 8.
std::expected<RemoteConflictFields, StorageError> row_to_remote_fields(const Row& row) {
    RemoteConflictFields out;
    auto data = row.get_blob(0);
    if (!data) return std::unexpected(data.error());
    out.remote_data = std::move(*data);
    auto key = row.get_optional_blob(1);
    if (!key) return std::unexpected(key.error());
    out.remote_enc_item_key = std::move(*key);
    auto revision = row.get_optional_int64(2);
    if (!revision) return std::unexpected(revision.error());
    out.remote_revision = *revision;
    auto updated = row.get_optional_text(3);
    if (!updated) return std::unexpected(updated.error());
    out.remote_updated_at = std::move(*updated);
    auto deleted = row.get_flag(4);
    if (!deleted) return std::unexpected(deleted.error());
    out.remote_deleted = *deleted;
    auto folder = row.get_optional_text(5);
    if (!folder) return std::unexpected(folder.error());
    out.remote_folder_id = std::move(*folder);
    auto favorite = row.get_flag(6);
    if (!favorite) return std::unexpected(favorite.error());
    out.remote_favorite = *favorite;
    auto complete = row.get_flag(7);
    if (!complete) return std::unexpected(complete.error());
    out.remote_metadata_complete = *complete;
    auto detected = row.get_text(8);
    if (!detected) return std::unexpected(detected.error());
    out.detected_at = std::move(*detected);
    return out;
}

// Revision and updated_at are left out on purpose of the comparison: an item that moves from
// revision 4 to 5 with equal fields here counts as unchanged, so write() archives nothing. A
// different enc_item_key over equal data does count as a change.
bool same_content(const VaultItemRecord& a, const VaultItemRecord& b) {
    return a.data == b.data && a.enc_item_key == b.enc_item_key && a.deleted == b.deleted &&
           a.folder_id == b.folder_id && a.favorite == b.favorite;
}

// Drops the count and keeps the error. A statement that matched no row is thus a success, which
// lets the deletes below be repeated without harm.
std::expected<void, StorageError> ran(std::expected<std::int64_t, StorageError> changed) {
    if (!changed) return std::unexpected(changed.error());
    return {};
}

}  // namespace

// The row with the highest rowid stands for its item, and the limit counts items, not queued
// edits. With rowids 3 and 7 for one item and 5 for another, rows 7 and 5 are returned, the one
// with the earlier created_at first.
std::expected<std::vector<QueueRow>, StorageError> Database::list_sync_queue_heads(
    std::int64_t limit) {
    return query_list(
        "SELECT id, item_id, operation, data, created_at, enc_item_key,\n"
        "       base_revision, folder_id, favorite, rowid\n"
        "FROM sync_queue WHERE rowid IN (SELECT MAX(rowid) FROM sync_queue GROUP BY item_id)\n"
        "ORDER BY created_at ASC LIMIT ?1",
        row_to_queue_row, limit);
}

std::expected<PulledPageWriter, StorageError> PulledPageWriter::prepare(
    Database& db, std::string_view detected_at) {
    // Normalized before it is stored, since newest means greatest text. Left as written,
    // "08:15:30Z" would sort after the later "08:15:30.250000Z", because 'Z' is greater than '.'.
    auto detected = normalize_sync_time(detected_at);
    if (!detected) {
        return std::unexpected(
            StorageError::serialization("Invalid conflict detection time: " + detected.error()));
    }
    PulledPageWriter writer;
    writer.detected_at_ = std::move(*detected);
    // A plain pointer is kept, so the clock has to outlive the writer; write() reads it for the
    // archive time.
    writer.clock_ = &db.clock();
    // The same statements as sync_queue_base_revision, get_item, insert_conflict,
    // get_item_server_revision, upsert_item_with_version and set_item_server_revision.
    const std::pair<Statement*, std::string_view> statements[] = {
        {&writer.queue_base_, kSelectQueueBaseRevisionSql},
        {&writer.current_row_, kSelectItemByIdSql},
        {&writer.insert_conflict_, kInsertConflictSql},
        {&writer.server_revision_, kSelectServerRevisionSql},
        {&writer.archive_, kArchiveItemVersionSql},
        {&writer.upsert_, kUpsertItemSql},
        {&writer.trim_, kTrimItemVersionsSql},
        {&writer.set_revision_, kSetServerRevisionSql},
    };
    // Each statement is moved into its member through the pointer in the table. When one fails to
    // prepare, the local writer is dropped together with those already prepared, so a caller never
    // gets a half-ready one.
    for (const auto& [statement, sql] : statements) {
        auto prepared = db.prepare(sql);
        if (!prepared) return std::unexpected(prepared.error());
        *statement = std::move(*prepared);
    }
    return writer;
}

// Gathers what is known locally about one pulled item. The first failing query ends it with that
// error.
std::expected<PulledItemContext, StorageError> PulledPageWriter::context(const common::Uuid& id) {
    // A NULL in the first column is read as 0, so a queued change without a recorded base is
    // handled like one based on revision 0.
    const auto zero_if_null = [](const Row& row) -> std::expected<std::int64_t, StorageError> {
        auto value = row.get_optional_int64(0);
        if (!value) return std::unexpected(value.error());
        return value->value_or(0);
    };
    const auto int64_at_0 = [](const Row& row) { return row.get_int64(0); };
    PulledItemContext out;
    auto base = query_prepared(queue_base_, zero_if_null, id);
    if (!base) return std::unexpected(base.error());
    out.queue_base = *base;
    auto known = query_prepared(server_revision_, int64_at_0, id);
    if (!known) return std::unexpected(known.error());
    out.server_revision = *known;
    // The item row is looked up only when one of the two queries above gave something. Otherwise
    // local keeps its default, so an empty local then means the row was not read, not that it is
    // absent.
    if (out.server_revision || out.queue_base) {
        auto local = query_prepared(current_row_, row_to_item_record, id);
        if (!local) return std::unexpected(local.error());
        out.local = std::move(*local);
    }
    return out;
}

// Stores one pulled item in the order archive, upsert, trim, server revision, and stops at the
// first failure. It opens no transaction itself, so keeping these statements together is up to the
// caller.
std::expected<void, StorageError> PulledPageWriter::write(
    const VaultItemRecord& item, const std::optional<VaultItemRecord>& previous) {
    // The row being replaced is archived only when the content changed.
    const bool replaced = previous && !same_content(*previous, item);
    if (replaced) {
        // The version is archived under previous->id but trimmed under item.id. A mismatch would
        // file one item's history under another, so it is refused before anything is written.
        if (previous->id != item.id) {
            return std::unexpected(
                StorageError::serialization("item version id does not match current item"));
        }
        // The archived values come from previous, not from the table, and keep their old revision
        // and updated_at; the clock only supplies the time of archiving. The digest covers the old
        // data. The argument order has to match the parameters of kArchiveItemVersionSql.
        if (auto archived =
                run_prepared(archive_, common::Uuid::new_v4(), previous->id, previous->data,
                             previous->enc_item_key, previous->revision, previous->updated_at,
                             previous->deleted, previous->folder_id, previous->favorite,
                             clock_->now(), kReasonSyncRemote, sha256_hex(previous->data));
            !archived) {
            return archived;
        }
    }
    // Runs even when the content is unchanged, since the pulled revision and updated_at may still
    // be new.
    if (auto written = run_prepared(upsert_, item.id, item.data, item.revision, item.updated_at,
                                    item.deleted, item.folder_id, item.favorite, item.enc_item_key);
        !written) {
        return written;
    }
    // Without an archived version the history has not grown here, so there is nothing to trim.
    if (replaced) {
        if (auto trimmed = run_prepared(trim_, item.id, kMaxItemVersions); !trimmed) return trimmed;
    }
    // Comes last, so the server revision is recorded only once the item itself has been written.
    return run_prepared(set_revision_, item.id, item.revision);
}

// Stores both sides of the conflict in one row. The time is the one given to prepare(), so
// conflicts written through the same writer share one detected_at.
std::expected<void, StorageError> PulledPageWriter::conflict(
    std::span<const std::uint8_t> local_data, const VaultItemRecord& remote) {
    return run_prepared(insert_conflict_, remote.id, local_data, remote.data, remote.enc_item_key,
                        remote.revision, remote.updated_at, remote.deleted, remote.folder_id,
                        remote.favorite, detected_at_);
}

// Clears the bookkeeping of one item once its server revision is known. The steps run inside one
// immediate_scope, and a failing step hands its error to that scope and skips the rest.
std::expected<void, StorageError> Database::settle_queued_item(const common::Uuid& item_id,
                                                               std::int64_t server_revision) {
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        if (auto revised = set_item_server_revision(item_id, server_revision); !revised)
            return revised;
        const std::string id = item_id.to_string();
        if (auto queue = delete_sync_queue_for_item(id); !queue) return queue;
        // The item's queue metadata lives in settings under the prefix followed by the id text, so
        // deleting the queue rows does not remove it.
        if (auto meta = delete_setting(std::string(kQueueMetaPrefix) + id); !meta) return meta;
        // Every conflict row of the item goes, not just the newest; otherwise an older one would
        // become the current conflict in list_current_conflicts.
        return delete_conflicts_for_item(id);
    });
}

// Several edits of one item count once, matching the heads a push reads. Three queue rows for one
// item, one row for another and two dirty folders give 2 + 2 = 4.
std::expected<std::int64_t, StorageError> Database::count_pending_sync_changes() {
    return query_one(
        "SELECT (SELECT COUNT(DISTINCT item_id) FROM sync_queue)\n"
        "     + (SELECT COUNT(*) FROM folders WHERE sync_dirty = 1)",
        [](const Row& row) { return row.get_int64(0); });
}

// Rows queued after the pushed one have a higher rowid and stay. The EXISTS test ties the delete
// to the pushed row itself: SQLite can hand out a freed rowid again, so if row 7 was already
// removed and a new edit took its place, the bound alone would delete that unsent edit. Deleting
// nothing is still a success.
std::expected<void, StorageError> Database::remove_pushed_queue_rows(
    const common::Uuid& item_id, std::int64_t row_id, std::string_view queue_row_id) {
    return ran(
        execute("DELETE FROM sync_queue WHERE item_id = ?1 AND rowid <= ?2\n"
                "  AND EXISTS(SELECT 1 FROM sync_queue WHERE id = ?3)",
                item_id, row_id, queue_row_id));
}

// Applies to every queued row of the item, with no rowid bound, so edits left in place by
// remove_pushed_queue_rows also get the new base.
std::expected<void, StorageError> Database::rebase_sync_queue(const common::Uuid& item_id,
                                                              std::int64_t base_revision) {
    return ran(execute("UPDATE sync_queue SET base_revision = ?2 WHERE item_id = ?1", item_id,
                       base_revision));
}

std::expected<void, StorageError> Database::delete_sync_queue_for_item(std::string_view item_id) {
    return ran(execute("DELETE FROM sync_queue WHERE item_id = ?1", item_id));
}

// The row gets a fresh id, and its time goes through sync_time_text so that it sorts correctly
// among the other heads. SQLite normally gives a new row the highest rowid, which makes this one
// the item's head.
std::expected<void, StorageError> Database::insert_merged_queue_row(
    std::string_view item_id, std::span<const std::uint8_t> data, common::Timestamp created_at,
    std::int64_t base_revision, std::optional<std::span<const std::uint8_t>> enc_item_key,
    const std::optional<common::Uuid>& folder_id, bool favorite) {
    return ran(execute(kInsertUpsertQueueRowSql, common::Uuid::new_v4(), item_id, data,
                       sync_time_text(created_at), base_revision, enc_item_key, folder_id,
                       favorite));
}

std::expected<void, StorageError> Database::delete_setting(std::string_view key) {
    return ran(execute("DELETE FROM settings WHERE key = ?1", key));
}

// The subquery finds the latest detected_at per item, so an item with rows from 08:15 and 09:00 is
// listed with the 09:00 one and the older row stays in the table. Two rows of one item with that
// same latest time would both be listed.
std::expected<std::vector<ConflictRecord>, StorageError> Database::list_current_conflicts() {
    return query_list(
        "SELECT current.item_id, current.local_data, current.remote_data,\n"
        "       current.detected_at, current.remote_metadata_complete,\n"
        "       current.remote_enc_item_key, current.remote_revision,\n"
        "       current.remote_updated_at, current.remote_deleted,\n"
        "       current.remote_folder_id, current.remote_favorite\n"
        "FROM sync_conflicts AS current\n"
        "WHERE current.detected_at = (\n"
        "    SELECT MAX(candidate.detected_at)\n"
        "    FROM sync_conflicts AS candidate\n"
        "    WHERE candidate.item_id = current.item_id\n"
        ")\n"
        "ORDER BY current.detected_at DESC",
        row_to_conflict);
}

// Returns at most one row, and an empty optional when the item has no conflict. Among rows with
// equal detected_at the query does not fix which one is taken.
std::expected<std::optional<RemoteConflictFields>, StorageError> Database::newest_conflict(
    const common::Uuid& item_id) {
    return query_optional(
        "SELECT remote_data, remote_enc_item_key, remote_revision,\n"
        "       remote_updated_at, remote_deleted, remote_folder_id,\n"
        "       remote_favorite, remote_metadata_complete, detected_at\n"
        "FROM sync_conflicts\n"
        "WHERE item_id = ?1\n"
        "ORDER BY detected_at DESC\n"
        "LIMIT 1",
        row_to_remote_fields, item_id);
}

// Removes the item's older conflict rows along with the current one.
std::expected<void, StorageError> Database::delete_conflicts_for_item(std::string_view item_id) {
    return ran(execute("DELETE FROM sync_conflicts WHERE item_id = ?1", item_id));
}

}  // namespace corvane::storage
