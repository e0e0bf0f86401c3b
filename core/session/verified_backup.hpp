// The counts a verified backup of the vault database reports: what was proven
// readable with the session's keys before the copy was made (verified_backup.cpp).
#pragma once

#include <cstdint>

namespace corvane::core::session {

struct VerifiedBackupCounts {
    std::uint64_t item_count = 0;                 // item rows not in the trash
    std::uint64_t deleted_item_count = 0;         // item rows in the trash
    std::uint64_t folder_count = 0;               // live folders
    std::uint64_t independent_version_count = 0;  // archived versions

    bool operator==(const VerifiedBackupCounts&) const = default;
};

}  // namespace corvane::core::session
