// The stored forms of folders (shown to users as collections) and the limit of
// their tree. The operations on the `folders` table are methods of Database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/error.hpp"
#include "storage/statement.hpp"

namespace corvane::storage {

// Deepest level a folder may sit at; a top-level folder is level 1.
inline constexpr int kMaxFolderDepth = 10;

// Settings key prefix of the queued folder and favourite of an item whose
// folder was detached; the value is "<folder id>|true" or "<folder id>|false".
inline constexpr std::string_view kQueueMetaPrefix = "queue_meta:";

// One row of `folders`, as the folder commands and the import see it.
struct FolderRecord {
    common::Uuid id;
    std::string name;
    std::optional<common::Uuid> parent_id;  // absent: top level
    common::Timestamp created_at;

    bool operator==(const FolderRecord&) const = default;
};

// A folder awaiting push, as snapshotted for the push and for its acknowledgement.
struct DirtyFolder {
    common::Uuid id;
    std::string name;
    std::optional<common::Uuid> parent_id;
    bool deleted = false;
    std::int64_t server_revision = 0;

    bool operator==(const DirtyFolder&) const = default;
};

// Columns 0 to 3: id, name, parent_id, created_at.
std::expected<FolderRecord, StorageError> row_to_folder_record(const Row& row);

}  // namespace corvane::storage
