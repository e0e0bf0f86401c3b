// The writes of one pulled page of items, as the sync engine decides them: what each
// item meets locally is read first, then the engine writes the item, records a
// conflict, or settles a queued change the service already holds. The statements are
// prepared once per page (with the engine's memory security on, a preparation per
// row would cost more than the writes) and run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "storage/error.hpp"
#include "storage/item_records.hpp"
#include "storage/statement.hpp"

namespace corvane::common {
class Clock;
}

namespace corvane::storage {

class Database;

// What one pulled item meets on this device.
struct PulledItemContext {
    // Some while a local change of the item is queued: the base revision of its
    // oldest queue row (NULL reads as 0).
    std::optional<std::int64_t> queue_base;
    // The row's server revision, when the item has a row.
    std::optional<std::int64_t> server_revision;
    std::optional<VaultItemRecord> local;
};

class PulledPageWriter {
public:
    // Conflicts recorded through this writer are detected at `detected_at` (any
    // RFC 3339 form; stored in the fixed form of sync_time_text).
    static std::expected<PulledPageWriter, StorageError> prepare(Database& db,
                                                                 std::string_view detected_at);

    std::expected<PulledItemContext, StorageError> context(const common::Uuid& id);
    // `item` becomes the row and its revision the server revision; `previous`, the
    // row it replaces, is archived as "sync_remote" when the content differs.
    std::expected<void, StorageError> write(const VaultItemRecord& item,
                                            const std::optional<VaultItemRecord>& previous);
    // A conflict of the local data (empty without a local row) with `remote`, the
    // version the service sent; the local row and the queue stay as they are.
    std::expected<void, StorageError> conflict(std::span<const std::uint8_t> local_data,
                                               const VaultItemRecord& remote);

private:
    PulledPageWriter() = default;

    std::string detected_at_;
    const common::Clock* clock_ = nullptr;  // the database's, for archive times
    Statement queue_base_;
    Statement current_row_;
    Statement insert_conflict_;
    Statement server_revision_;
    Statement archive_;
    Statement upsert_;
    Statement trim_;
    Statement set_revision_;
};

}  // namespace corvane::storage
