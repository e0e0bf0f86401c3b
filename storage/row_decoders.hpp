// Decoders from result rows to the stored records. Every query that returns
// records goes through these, so the reading rules live in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/error.hpp"
#include "storage/item_records.hpp"
#include "storage/statement.hpp"

namespace corvane::storage {

// TEXT holding a UUID. NULL or another storage class is a column-type error;
// text that is not a UUID is a conversion error.
std::expected<common::Uuid, StorageError> parse_uuid_col(const Row& row, int index);
// NULL gives nullopt; anything else is read as by parse_uuid_col.
std::expected<std::optional<common::Uuid>, StorageError> parse_optional_uuid_col(const Row& row,
                                                                                 int index);
// TEXT holding RFC 3339 with any offset, converted to UTC.
std::expected<common::Timestamp, StorageError> parse_datetime_col(const Row& row, int index);

// The first column of a single-value query, as an integer or as a 0/1 flag.
std::expected<std::int64_t, StorageError> read_int64(const Row& row);
std::expected<bool, StorageError> read_flag(const Row& row);

// Columns: id, data, revision, updated_at, deleted, folder_id, favorite,
// enc_item_key. An unreadable `favorite` reads as false and an unreadable
// `enc_item_key` as absent; any other failure fails the row.
std::expected<VaultItemRecord, StorageError> row_to_item_record(const Row& row);
// Columns: id, item_id, data, enc_item_key, source_revision, source_updated_at,
// deleted, folder_id, favorite, archived_at, reason, checksum_sha256; all strict.
std::expected<ItemVersionRecord, StorageError> row_to_item_version_record(const Row& row);

}  // namespace corvane::storage
