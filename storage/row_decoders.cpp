#include "storage/row_decoders.hpp"

#include "common/expected.hpp"

#include <utility>

namespace corvane::storage {

// Ids and timestamps are parsed straight from the engine's buffer: a listing
// decodes several per row, and a copy of each would cost an allocation.

std::expected<common::Uuid, StorageError> parse_uuid_col(const Row& row, int index) {
    auto text = row.get_text_view(index);
    if (!text) return std::unexpected(text.error());
    auto id = common::Uuid::parse(*text);
    if (!id) return std::unexpected(row.conversion_error(index, id.error()));
    return *id;
}

std::expected<std::optional<common::Uuid>, StorageError> parse_optional_uuid_col(const Row& row,
                                                                                 int index) {
    if (index >= 0 && index < row.column_count() && row.is_null(index)) return std::nullopt;
    auto id = parse_uuid_col(row, index);
    if (!id) return std::unexpected(id.error());
    return *id;
}

std::expected<common::Timestamp, StorageError> parse_datetime_col(const Row& row, int index) {
    auto text = row.get_text_view(index);
    if (!text) return std::unexpected(text.error());
    auto time = common::parse_rfc3339(*text);
    if (!time) return std::unexpected(row.conversion_error(index, time.error()));
    return *time;
}

std::expected<VaultItemRecord, StorageError> row_to_item_record(const Row& row) {
    VaultItemRecord record;
    CORVANE_TRY_ASSIGN(record.id, parse_uuid_col(row, 0));
    CORVANE_TRY_ASSIGN(record.data, row.get_blob(1));
    CORVANE_TRY_ASSIGN(record.revision, row.get_int64(2));
    CORVANE_TRY_ASSIGN(record.updated_at, parse_datetime_col(row, 3));
    CORVANE_TRY_ASSIGN(record.deleted, row.get_flag(4));
    CORVANE_TRY_ASSIGN(record.folder_id, parse_optional_uuid_col(row, 5));
    // A bad flag or key must not make the whole list unreadable: the flag falls
    // back to false, and a row without a readable key is set aside by the
    // session like a row of the old format.
    record.favorite = row.get_flag(6).value_or(false);
    record.enc_item_key = row.get_optional_blob(7).value_or(std::nullopt);
    return record;
}

std::expected<ItemVersionRecord, StorageError> row_to_item_version_record(const Row& row) {
    ItemVersionRecord record;
    CORVANE_TRY_ASSIGN(record.id, parse_uuid_col(row, 0));
    CORVANE_TRY_ASSIGN(record.item_id, parse_uuid_col(row, 1));
    CORVANE_TRY_ASSIGN(record.data, row.get_blob(2));
    CORVANE_TRY_ASSIGN(record.enc_item_key, row.get_optional_blob(3));
    CORVANE_TRY_ASSIGN(record.source_revision, row.get_int64(4));
    CORVANE_TRY_ASSIGN(record.source_updated_at, parse_datetime_col(row, 5));
    CORVANE_TRY_ASSIGN(record.deleted, row.get_flag(6));
    CORVANE_TRY_ASSIGN(record.folder_id, parse_optional_uuid_col(row, 7));
    CORVANE_TRY_ASSIGN(record.favorite, row.get_flag(8));
    CORVANE_TRY_ASSIGN(record.archived_at, parse_datetime_col(row, 9));
    CORVANE_TRY_ASSIGN(record.reason, row.get_text(10));
    CORVANE_TRY_ASSIGN(record.checksum_sha256, row.get_text(11));
    return record;
}

std::expected<std::int64_t, StorageError> read_int64(const Row& row) { return row.get_int64(0); }

std::expected<bool, StorageError> read_flag(const Row& row) { return row.get_flag(0); }

}  // namespace corvane::storage
