// Making one local backup of the unlocked vault (a verified copy of the database, the
// account snapshot, both checksums, a registry record linked to the previous verified
// backup), then generational retention: protected backups, the five newest unprotected
// ones and one checkpoint for each of the last eight ISO weeks survive. Also the rule that
// says when the next scheduled backup is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/time.hpp"
#include "desktop/services/backup.hpp"

namespace corvane::core::session {
class SessionHandle;
}

namespace corvane::desktop::backup {

enum class BackupOrigin { Manual, Scheduled };

inline constexpr std::size_t kRecentKeep = 5;
inline constexpr std::size_t kWeeklyKeep = 8;  // the current ISO week and the seven before
inline constexpr std::int64_t kWeekSeconds = 604'800;
inline constexpr std::int64_t kDueAfterSeconds = 86'400;
// A backup dated further ahead than this is taken as a clock error and not counted.
inline constexpr std::int64_t kFutureToleranceSeconds = 300;

// "%Y%m%d_%H%M%S_%3f" in UTC: 20250601_143005_042.
std::string backup_stamp(common::Timestamp t);

// An ISO 8601 week: its week-numbering year and its number (1 to 53).
struct IsoWeek {
    std::int32_t year = 0;
    std::uint32_t week = 0;
    bool operator==(const IsoWeek&) const = default;
};
IsoWeek iso_week_of(common::Timestamp t);

// Under the backup lock, on a blocking thread. The data folder holds "vault.db" (open in
// the session) and "account.json". Answers the registered record after retention.
Result<BackupMeta> create_backup_with_origin(core::session::SessionHandle& session,
                                             const std::filesystem::path& data_dir,
                                             BackupOrigin origin);

// Rewrites the registry with the kept records, newest first, their checkpoint flags
// recomputed, then deletes the files of the others. Only a deletion can fail without
// failing retention; it is logged.
Result<void> cleanup_old_backups_at(const std::filesystem::path& dir, common::Timestamp now);

// No verified backup within the last day (backups dated more than five minutes ahead are
// ignored).
bool automatic_backup_is_due(std::span<const BackupMeta> records, common::Timestamp now);

}  // namespace corvane::desktop::backup
