/*
 * Runs automatic backups from one coroutine loop. The start function spawns checker_task, whose
 * frame owns the tick source for as long as the loop runs. On each tick check_once tries the
 * backup lock, moves the lock's guard into a job for the blocking pool, and boils the job's result
 * down to a Tick. The loop reads that Tick, tells the window of a failed validation, and remembers
 * the text it sent so that the same failure is not sent twice in a row.
 */
#include "desktop/services/backup_checker.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async_mutex.hpp"
#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/services/backup_create.hpp"
#include "desktop/services/backup_files.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::backup {
namespace {

// How a backup refused by its check begins (backup_create.cpp).
constexpr std::string_view kValidationFailed = "Backup validation failed: ";

class SteadyTicks final : public TickSource {
public:
    explicit SteadyTicks(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<bool> wait_until(TimePoint due) override {
        // A time already past completes the wait at once, which is how overdue ticks catch up.
        timer_.expires_at(due);
        // as_tuple hands the timer's error back as a value instead of an exception, so a cancelled
        // wait becomes false and ends the loop quietly.
        auto [error] =
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !error;
    }

private:
    boost::asio::steady_timer timer_;
};

boost::asio::awaitable<void> checker_task(std::shared_ptr<core::session::SessionHandle> session,
                                          std::shared_ptr<common::async::AsyncMutex> backup_lock,
                                          std::filesystem::path data_dir, Shell* shell) {
    SteadyTicks ticks(co_await boost::asio::this_coro::executor);
    co_await run_scheduled_backup_checker(ticks, std::move(session), std::move(backup_lock),
                                          std::move(data_dir), shell);
}

enum class TickOutcome { Quiet, Created, Failed };
struct Tick {
    TickOutcome outcome = TickOutcome::Quiet;
    std::string failure;  // the text of a backup that failed
};

boost::asio::awaitable<Tick> check_once(std::shared_ptr<core::session::SessionHandle> session,
                                        std::shared_ptr<common::async::AsyncMutex> backup_lock,
                                        std::filesystem::path data_dir);

}  // namespace

Result<std::optional<BackupMeta>> create_scheduled_backup_if_due(
    core::session::SessionHandle& session, const std::filesystem::path& data_dir) {
    auto records = read_meta_at(backup_dir(data_dir));
    if (!records) return std::unexpected(std::move(records.error()));
    if (!automatic_backup_is_due(*records, session.clock()->now()))
        return std::optional<BackupMeta>();
    auto made = create_backup_with_origin(session, data_dir, BackupOrigin::Scheduled);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::optional<BackupMeta>(std::move(*made));
}

// Drops the Tick, so a failure seen here reaches the log and no window.
boost::asio::awaitable<void> run_scheduled_backup_check(
    std::shared_ptr<core::session::SessionHandle> session,
    std::shared_ptr<common::async::AsyncMutex> backup_lock, std::filesystem::path data_dir) {
    (void)co_await check_once(std::move(session), std::move(backup_lock), std::move(data_dir));
}

namespace {

boost::asio::awaitable<Tick> check_once(std::shared_ptr<core::session::SessionHandle> session,
                                        std::shared_ptr<common::async::AsyncMutex> backup_lock,
                                        std::filesystem::path data_dir) {
    if (!session->is_unlocked()) co_return Tick{};
    // Never queued behind a command: a held lock skips this tick without a word.
    std::optional<common::async::AsyncMutex::Guard> guard = backup_lock->try_lock();
    if (!guard) co_return Tick{};
    std::optional<Result<std::optional<BackupMeta>>> outcome;
    std::string join_failure;
    try {
        // The job takes the guard into a local, so the lock is released when the backup returns on
        // the pool thread. The other captures are references into this coroutine's frame, which
        // stays in place while it is suspended.
        auto work = [&]() {
            const common::async::AsyncMutex::Guard held = std::move(*guard);
            return create_scheduled_backup_if_due(*session, data_dir);
        };
        outcome = co_await on_blocking_pool(std::move(work));
    } catch (const std::exception& error) {
        join_failure = error.what();
    }
    // If the job never ran, the guard still holds the lock and this frees it; after a run it only
    // drops a moved-from guard.
    guard.reset();
    // Three layers to unpack: an empty outer optional means the job threw, an error inside it
    // means the backup failed, and an empty inner optional means none was due. The first and last
    // both end as Quiet.
    if (!outcome) {
        common::log_event(common::LogLevel::Warn, kLogTarget, "Scheduled backup task failed",
                          {{"error", join_failure}});
    } else if (!*outcome) {
        common::log_event(common::LogLevel::Warn, kLogTarget, "Scheduled backup failed",
                          {{"error", outcome->error()}});
        co_return Tick{TickOutcome::Failed, outcome->error()};
    } else if (**outcome) {
        common::log_event(common::LogLevel::Info, kLogTarget, "Scheduled backup created",
                          {{"filename", (**outcome)->filename}});
        co_return Tick{TickOutcome::Created, {}};
    }
    co_return Tick{};
}

}  // namespace

boost::asio::awaitable<void> run_scheduled_backup_checker(
    TickSource& ticks, std::shared_ptr<core::session::SessionHandle> session,
    std::shared_ptr<common::async::AsyncMutex> backup_lock, std::filesystem::path data_dir,
    Shell* shell) {
    // The first tick is at once; a tick is due every period after it whatever the checks
    // took, so one that a long backup overran fires as soon as that backup is done.
    auto due = ticks.now();
    std::string told;  // the check failure the window was last told of
    for (;;) {
        if (!co_await ticks.wait_until(due)) co_return;
        const Tick tick = co_await check_once(session, backup_lock, data_dir);
        // Quiet leaves the text alone, so a skipped tick between two equal failures does not
        // repeat the message.
        if (tick.outcome == TickOutcome::Created) told.clear();
        // Only a failed check: the other failures are the disk's or the registry's, which
        // the log covers and no item can mend.
        if (tick.outcome == TickOutcome::Failed && shell != nullptr &&
            tick.failure.starts_with(kValidationFailed) && tick.failure != told) {
            // json::write quotes and escapes the text, so the joined string is one valid object.
            shell->emit_to("main", kBackupFailedEvent,
                           "{\"message\":" + common::json::write(tick.failure) + "}");
            told = tick.failure;
        }
        // Counted from the last due time, not from now. With a first check that ends at 2000 s,
        // the ticks due at 900 and 1800 fire at once and the next waits for 2700.
        due += kScheduledBackupPeriod;
    }
}

void start_scheduled_backup_checker(std::shared_ptr<core::session::SessionHandle> session,
                                    std::shared_ptr<common::async::AsyncMutex> backup_lock,
                                    std::filesystem::path data_dir,
                                    boost::asio::any_io_executor executor, Shell* shell) {
    // The arguments move into the coroutine's frame, but shell is a bare pointer and must outlive
    // the task.
    boost::asio::co_spawn(
        executor,
        checker_task(std::move(session), std::move(backup_lock), std::move(data_dir), shell),
        boost::asio::detached);
}

}  // namespace corvane::desktop::backup
