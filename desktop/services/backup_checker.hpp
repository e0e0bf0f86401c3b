// The scheduled backup checker: one task for the life of the process that, every 900
// seconds while the vault is unlocked, makes an automatic backup when none was verified
// in the last 24 hours. It never waits for the backup lock (a manual backup, a protection
// change or a restore holding it skips that check) and reports only through the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/services/backup.hpp"

namespace corvane::common::async {
class AsyncMutex;
}
namespace corvane::core::session {
class SessionHandle;
}

namespace corvane::desktop {
class Shell;
}  // namespace corvane::desktop

namespace corvane::desktop::backup {

// The event that tells the vault window a scheduled backup failed its check, with the
// failure's text ({"message": ...}), which names the item by id.
inline constexpr std::string_view kBackupFailedEvent = "backup-failed";

inline constexpr std::chrono::seconds kScheduledBackupPeriod{900};

// Where the checker waits for its ticks. The program's waits on the monotonic clock; a
// test's moves a clock of its own.
class TickSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TickSource() = default;
    virtual TimePoint now() = 0;
    // Returns at `due`, at once when it has passed; false ends the checker.
    virtual boost::asio::awaitable<bool> wait_until(TimePoint due) = 0;
};

// Registry read, due rule, then a backup with origin scheduled: the new record, or none
// when no backup is due. Blocking; run under the backup lock.
Result<std::optional<BackupMeta>> create_scheduled_backup_if_due(
    core::session::SessionHandle& session, const std::filesystem::path& data_dir);

// One tick: skipped while the vault is locked or the lock is held; otherwise the check on
// the blocking pool, holding the lock, and its outcome logged.
boost::asio::awaitable<void> run_scheduled_backup_check(
    std::shared_ptr<core::session::SessionHandle> session,
    std::shared_ptr<common::async::AsyncMutex> backup_lock, std::filesystem::path data_dir);

// Ticks at the start and every period after it, on a fixed schedule: ticks missed while a
// check ran fire at once, one after another, until the schedule has caught up. Runs on the
// async runtime (the checks need its blocking pool) until `ticks` ends it. A backup that
// fails its check is told to `shell` (when given) once, until the failure changes or a
// backup succeeds: a log line alone would leave every later backup failing unseen.
boost::asio::awaitable<void> run_scheduled_backup_checker(
    TickSource& ticks, std::shared_ptr<core::session::SessionHandle> session,
    std::shared_ptr<common::async::AsyncMutex> backup_lock, std::filesystem::path data_dir,
    Shell* shell = nullptr);

// Spawns the checker on `executor` (the application's async runtime) and returns at once.
void start_scheduled_backup_checker(std::shared_ptr<core::session::SessionHandle> session,
                                    std::shared_ptr<common::async::AsyncMutex> backup_lock,
                                    std::filesystem::path data_dir,
                                    boost::asio::any_io_executor executor, Shell* shell = nullptr);

}  // namespace corvane::desktop::backup
