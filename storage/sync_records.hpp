// The stored forms of the sync bookkeeping that the sync engine reads with its own
// statements: queue rows, conflict rows, and the one fixed text form of the times
// those tables compare and order as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"

namespace corvane::storage {

// `sync_queue`.`created_at` and `sync_conflicts`.`detected_at` are ordered and
// compared as text (newest row, oldest queued change), so every writer stores them
// in one fixed-width UTC form: "2024-05-01T08:15:30.250000Z", six fraction digits.
std::string sync_time_text(common::Timestamp t);
// A time text in any RFC 3339 form re-rendered in that fixed form; the parser's
// text when it does not read as a time.
std::expected<std::string, std::string> normalize_sync_time(std::string_view text);
// Two time texts name the same instant in the fixed form; a text that is no time
// compares as it is.
bool same_sync_time(std::string_view a, std::string_view b);

// One `sync_queue` row as stored, ids still text: a corrupt row must be reported
// and skipped by the reader, not fail the whole read.
struct QueueRow {
    std::string id;
    std::string item_id;
    std::string operation;
    std::vector<std::uint8_t> data;
    std::string created_at;
    std::optional<std::vector<std::uint8_t>> enc_item_key;
    std::optional<std::int64_t> base_revision;
    std::optional<std::string> folder_id;
    bool favorite = false;
    std::int64_t row_id = 0;
};

// One `sync_conflicts` row as listed: the current conflict of an item.
struct ConflictRecord {
    std::string item_id;
    std::vector<std::uint8_t> local_data;
    std::vector<std::uint8_t> remote_data;
    std::string detected_at;
    bool remote_metadata_complete = false;
    std::optional<std::vector<std::uint8_t>> remote_enc_item_key;
    std::optional<std::int64_t> remote_revision;
    std::optional<std::string> remote_updated_at;
    bool remote_deleted = false;
    std::optional<std::string> remote_folder_id;
    bool remote_favorite = false;

    bool operator==(const ConflictRecord&) const = default;
};

// The remote side of an item's newest conflict row, read for a user resolution.
struct RemoteConflictFields {
    std::vector<std::uint8_t> remote_data;
    std::optional<std::vector<std::uint8_t>> remote_enc_item_key;
    std::optional<std::int64_t> remote_revision;
    std::optional<std::string> remote_updated_at;
    bool remote_deleted = false;
    std::optional<std::string> remote_folder_id;
    bool remote_favorite = false;
    bool remote_metadata_complete = false;
    std::string detected_at;
};

}  // namespace corvane::storage
