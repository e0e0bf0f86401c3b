#include "core/session/folder_deletion.hpp"

#include <optional>
#include <set>

#include "common/time.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "storage/items.hpp"
#include "vault/item.hpp"

namespace corvane::core::session {
namespace {

CoreResult<void> stored(std::expected<void, storage::StorageError> written) {
    if (!written) return std::unexpected(CoreError(written.error()));
    return {};
}

// The row written back and queued as the item's own change: a trashed row stays in
// the trash as a deletion, with its time of trashing, from which its 30 days count.
CoreResult<void> write_and_queue(storage::Database& db, const storage::VaultItemRecord& record,
                                 const storage::VaultItemRecord& previous,
                                 std::string_view reason) {
    if (auto written = stored(db.upsert_item_with_version(record, &previous, reason)); !written) {
        return written;
    }
    return stored(db.enqueue_local_item(
        record, record.deleted ? storage::kQueueDelete : storage::kQueueUpsert));
}

// One row; true when it was rewritten.
CoreResult<bool> move_out(const SessionHandle& session, storage::Database& db,
                          const common::Uuid& id, const common::Uuid& folder,
                          std::string_view reason) {
    auto found = db.get_item(id);
    if (!found) return std::unexpected(CoreError(found.error()));
    if (!*found) return false;
    const storage::VaultItemRecord& row = **found;
    auto item = read_row_item(session, row);
    if (!item) return false;
    if (item->folder_id != folder) {
        if (row.folder_id != folder) return false;
        // Only the column named the folder: it is put right, and the service's copy with it.
        storage::VaultItemRecord fixed = row;
        fixed.folder_id = item->folder_id;
        if (auto written = write_and_queue(db, fixed, row, reason); !written) {
            return std::unexpected(written.error());
        }
        return true;
    }

    // The state it leaves goes into the history: a device that still has the item in
    // the folder finds it there as the state both share, and merges its own edit over
    // the move instead of taking the pair for a conflict.
    vault::VaultItem left = *item;
    left.history.clear();
    item->history.push_back(
        vault::HistoryEntry{.data = vault::serialize(left), .timestamp = left.updated_at});
    trim_history(item->history);
    item->folder_id.reset();
    const common::Timestamp now = session.clock()->now();
    item->updated_at = now;
    std::optional<std::span<const std::uint8_t>> key;
    if (row.enc_item_key) key = std::span<const std::uint8_t>(*row.enc_item_key);
    const common::SecretString json = vault::serialize(*item);
    auto sealed = session.encrypt_item_payload(key, json.bytes());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const storage::VaultItemRecord record{
        .id = row.id,
        .data = std::move(sealed->data),
        .revision = row.revision + 1,
        .updated_at = row.deleted ? row.updated_at : now,
        .deleted = row.deleted,
        .folder_id = std::nullopt,
        .favorite = item->favorite,
        .enc_item_key = std::move(sealed->enc_item_key),
    };
    if (auto written = write_and_queue(db, record, row, reason); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

}  // namespace

CoreResult<std::vector<common::Uuid>> move_items_out_of_folder(const SessionHandle& session,
                                                               storage::Database& db,
                                                               const common::Uuid& folder,
                                                               std::span<const common::Uuid> also,
                                                               std::string_view reason) {
    auto listed = db.list_items_in_folder(folder);
    if (!listed) return std::unexpected(CoreError(listed.error()));
    std::set<common::Uuid> ids(listed->begin(), listed->end());
    ids.insert(also.begin(), also.end());
    std::vector<common::Uuid> moved;
    for (const common::Uuid& id : ids) {
        auto done = move_out(session, db, id, folder, reason);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) moved.push_back(id);
    }
    return moved;
}

CoreResult<void> delete_folder(SessionHandle& session, const common::Uuid& folder) {
    // The live items the index shows in the folder, read straight from it (a listing
    // would copy and sort every summary): a row written by an earlier build may have
    // lost the folder in its column while its sealed item still names it.
    const std::vector<common::Uuid> shown =
        session.with_index([&](const vault::SearchIndex& index) {
            std::vector<common::Uuid> ids;
            for (const vault::SearchEntry* entry : index.entries()) {
                if (entry->summary.folder_id == folder) ids.push_back(entry->summary.id);
            }
            return ids;
        });
    std::vector<common::Uuid> moved;
    auto deleted = session.with_db([&](storage::Database& db) {
        return db.immediate_scope([&]() -> CoreResult<void> {
            auto known = db.folder_server_revision(folder);
            if (!known) return std::unexpected(CoreError(known.error()));
            if (!*known) return {};
            auto out =
                move_items_out_of_folder(session, db, folder, shown, storage::kReasonUserEdit);
            if (!out) return std::unexpected(std::move(out.error()));
            moved = std::move(*out);
            return stored(db.delete_folder(folder));
        });
    });
    if (!deleted) return deleted;
    // Only the moved items' summaries change: re-indexing them alone keeps a large
    // vault's window responsive, where a rebuild would open every row again.
    return session.reindex_items(moved);
}

}  // namespace corvane::core::session
