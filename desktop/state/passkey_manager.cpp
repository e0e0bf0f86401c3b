/*
 * Admits one passkey ceremony at a time, ties the session it installs to its request id and undoes
 * that session when a cancellation arrives. begin fills the active entry and hands out a Lease;
 * the lease's destructor empties the entry and moves an uncancelled installation into a table
 * where a later cancel still finds it. The manager's mutex guards this state, and rollbacks are
 * taken out under it but run after its release. Context::wait races the operation against
 * cancellation and a periodic session check, all of them reporting through one wakeup.
 */
#include "desktop/state/passkey_manager.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/session/session_handle.hpp"
#include "desktop/state/passkey_error.hpp"

namespace corvane::desktop::passkey {

namespace {

AppError session_changed() { return AppError::session_locked(std::string(kSessionChanged)); }

}  // namespace

void roll_back(const Installed& installed) {
    // A generation mismatch ends the rollback here, so the cloud configuration is left alone as
    // well. Otherwise, with a captured version of 7, version 7 or 8 is cleared and 9 is kept.
    if (!installed.session->lock_if_generation(installed.session_generation)) return;
    // Establishing the cloud session right after the installation advances the version
    // by one; either is still the configuration this installation brought.
    if (!installed.sync_manager->clear_if_current(installed.configuration_version)) {
        (void)installed.sync_manager->clear_if_current(  // a newer one is not ours to clear
            installed.configuration_version + 1);
    }
}

PasskeyManager::PasskeyManager(std::shared_ptr<const common::Clock> clock,
                               std::shared_ptr<CeremonyTimers> timers)
    : clock_(std::move(clock)), timers_(std::move(timers)) {}

bool PasskeyManager::stale(common::MonotonicInstant since) const {
    const auto now = clock_->monotonic();
    // A clock that reads before the entry gives it the age 0.
    if (now <= since) return false;
    // The cast drops fractions: an age of 299.9 s counts as 299 and is still remembered, while 300
    // s is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kRememberFor;
}

AppResult<Lease> PasskeyManager::begin(const common::Uuid& request_id) {
    std::lock_guard lock(mutex_);
    // Expired entries go first, so that the lookups below refuse only on ids that are still
    // remembered. The order of the checks picks the error: a cancelled id reports its cancellation
    // even while another ceremony runs.
    std::erase_if(cancelled_, [&](const auto& entry) { return stale(entry.second); });
    std::erase_if(installed_, [&](const auto& entry) { return stale(entry.second.first); });
    if (cancelled_.contains(request_id)) return std::unexpected(error(kPasskeyCanceled));
    if (installed_.contains(request_id)) return std::unexpected(error(kPasskeyConflict));
    if (active_) return std::unexpected(error(kPasskeyBusy));
    CancelSignal signal;
    CancelReceiver receiver = signal.subscribe();
    active_.emplace(Active{.signal = std::move(signal), .request_id = request_id, .installed = {}});
    return Lease(shared_from_this(), std::move(receiver), request_id);
}

void PasskeyManager::cancel(const common::Uuid& request_id) {
    std::optional<Installed> rollback;
    {
        std::lock_guard lock(mutex_);
        if (active_ && active_->request_id == request_id) {
            // Set under the mutex that an installation step also holds: either that step sees the
            // flag and does not run, or what it installed is already in the entry and is copied
            // below for the rollback.
            active_->signal.cancel();
            // Copied rather than moved, so the lease's destructor finds it too and rolls back once
            // more; the generation check in roll_back decides whether that second pass does
            // anything.
            rollback = active_->installed;
        } else if (const auto it = installed_.find(request_id); it != installed_.end()) {
            // A stale entry is only forgotten: its session may long be another one.
            if (!stale(it->second.first)) rollback = it->second.second;
            installed_.erase(it);
        }
        // Clearing before the insertion keeps the newest id: with 64 remembered, the map is
        // emptied and then holds this one alone. Cancelling an id again restarts its 300 s.
        if (cancelled_.size() >= kMaxCancelledIds) cancelled_.clear();
        cancelled_.insert_or_assign(request_id, clock_->monotonic());
    }
    if (rollback) roll_back(*rollback);
}

// Unlike cancel, this remembers no id and leaves the installations of ended ceremonies alone.
// Until the lease is gone, begin keeps answering that a ceremony is running.
void PasskeyManager::cancel_all() {
    std::optional<Installed> rollback;
    {
        std::lock_guard lock(mutex_);
        // The active entry stays: its lease clears it when it ends.
        if (active_) {
            active_->signal.cancel();
            rollback = active_->installed;
        }
    }
    if (rollback) roll_back(*rollback);
}

// GCC 12 at -O3 takes the moved-from optional below for uninitialised (a known false
// positive of its optional moves); every member of Installed has an initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Lease::~Lease() {
    if (!manager_) return;
    std::optional<Installed> rollback;
    {
        std::lock_guard lock(manager_->mutex_);
        auto& active = manager_->active_;
        if (!active || active->request_id != request_id_) return;
        PasskeyManager::Active ended = std::move(*active);
        active.reset();
        // The flag is read under the mutex, so a cancel for this id comes either before this
        // point, and the rollback happens here, or after the entry has moved to the table, where
        // cancel finds it.
        if (ended.signal.cancelled()) {
            rollback = std::move(ended.installed);
        } else if (ended.installed) {
            auto& installed = manager_->installed_;
            // Makes room before inserting: at 16 entries the one with the earliest time is
            // dropped, and a cancel for that id can then no longer roll its session back. The time
            // stored below is the ceremony's end, not the moment of installation.
            if (installed.size() >= kMaxInstalledIds) {
                installed.erase(std::ranges::min_element(
                    installed, {}, [](const auto& entry) { return entry.second.first; }));
            }
            installed.insert_or_assign(
                request_id_, std::pair{manager_->clock_->monotonic(), std::move(*ended.installed)});
        }
    }
    if (rollback) roll_back(*rollback);
}
#pragma GCC diagnostic pop

AppResult<void> Lease::ensure() const {
    if (signal_.cancelled()) return std::unexpected(error(kPasskeyCanceled));
    return {};
}

std::optional<AppError> Lease::install_under_lock(const Installed& captured, bool unlocked,
                                                  const std::function<bool()>& run) const {
    // Held while `run` executes, so cancel and cancel_all block until the step has finished and
    // its installation is recorded.
    std::lock_guard lock(manager_->mutex_);
    auto& active = manager_->active_;
    if (!active || active->request_id != request_id_ || active->signal.cancelled()) {
        return error(kPasskeyCanceled);
    }
    const std::uint64_t version = captured.sync_manager->configuration_version();
    const core::session::SessionSnapshot before = captured.session->session_snapshot();
    if (version != captured.configuration_version ||
        before.generation != captured.session_generation || before.unlocked != unlocked) {
        return session_changed();
    }
    // A failed step records nothing to roll back. None is still returned, because the caller
    // already holds the step's own failure.
    if (!run()) return std::nullopt;
    // Read again because the step may have moved the generation on, and a rollback must match the
    // one it left. The version stays the captured one; roll_back allows for the single advance.
    const core::session::SessionSnapshot after = captured.session->session_snapshot();
    active->installed = Installed{.session = captured.session,
                                  .sync_manager = captured.sync_manager,
                                  .session_generation = after.generation,
                                  .configuration_version = captured.configuration_version};
    return std::nullopt;
}

AppResult<void> Context::ensure(const core::session::SessionHandle& session,
                                const core::sync::SyncManager& sync_manager) const {
    const core::session::SessionSnapshot snapshot = session.session_snapshot();
    if (snapshot.generation != session_generation || !snapshot.unlocked ||
        sync_manager.configuration_version() != configuration_version) {
        return std::unexpected(session_changed());
    }
    return {};
}

boost::asio::awaitable<AppResult<common::json::Value>> Context::wait(
    std::shared_ptr<core::session::SessionHandle> session,
    std::shared_ptr<core::sync::SyncManager> sync_manager, std::shared_ptr<const Lease> lease,
    Operation operation) const {
    using Result = AppResult<common::json::Value>;
    // What the branches report into; the operation's task and the timer keep it alive
    // past this wait if they must.
    struct Shared {
        Wakeup wakeup;
        std::atomic<bool> watch_due{false};
        std::mutex mutex;  // guards `result`
        std::optional<Result> result;
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    // Points at the wakeup but shares ownership of the whole Shared, so a cancel notifying late
    // still reaches a live object.
    const std::shared_ptr<Wakeup> wakeup(shared, &shared->wakeup);
    const CancelReceiver cancelled = lease->cancel_signal();
    // Registered before the loop first reads the flag: an earlier cancellation is seen by that
    // read, a later one by the notification.
    const CancelListening on_cancel = cancelled.listen(wakeup);

    CeremonyTimers& timers = lease->timers();
    auto start_watch = [&] {
        return timers.start_timer(executor, kSessionWatchInterval, [shared] {
            // The flag is set before the notification, so the woken loop finds the reason for its
            // waking.
            shared->watch_due.store(true);
            shared->wakeup.notify();
        });
    };
    // Set before the operation starts, so that it runs whenever the operation does.
    std::unique_ptr<CeremonyTimer> watch = start_watch();

    const CancelSignal stop;
    // The completion handler holds the callable as well, because a coroutine made from a lambda
    // reaches its captures through that object, which must outlive it.
    auto running = std::make_shared<Operation>(std::move(operation));
    boost::asio::co_spawn(executor, (*running)(stop.subscribe()),
                          [shared, running](std::exception_ptr failure, Result result) {
                              {
                                  std::lock_guard lock(shared->mutex);
                                  if (failure) {
                                      shared->result.emplace(std::unexpect,
                                                             error(kPasskeyUnavailable));
                                  } else {
                                      shared->result.emplace(std::move(result));
                                  }
                              }
                              shared->wakeup.notify();
                          });
    auto take_result = [&]() -> std::optional<Result> {
        std::lock_guard lock(shared->mutex);
        return std::exchange(shared->result, std::nullopt);
    };

    std::optional<Result> outcome;
    for (;;) {
        if (cancelled.cancelled()) {
            outcome.emplace(std::unexpect, error(kPasskeyCanceled));
            break;
        }
        // The timer fires once, so the flag is consumed here and a new timer is started after each
        // check that passes.
        if (shared->watch_due.exchange(false)) {
            if (!ensure(*session, *sync_manager)) {
                outcome.emplace(std::unexpect, session_changed());
                break;
            }
            watch = start_watch();
        }
        if (std::optional<Result> result = take_result()) {
            // Up to one interval may have passed since the last look at the session, so a result
            // is accepted only after checking the session and the lease once more.
            if (auto same = ensure(*session, *sync_manager); !same) {
                co_return std::unexpected(std::move(same.error()));
            }
            if (auto live = lease->ensure(); !live)
                co_return std::unexpected(std::move(live.error()));
            co_return std::move(*result);
        }
        co_await shared->wakeup.wait();
    }
    // Another branch won: the operation is stopped and its end awaited, so that nothing of
    // it outlives this wait.
    watch.reset();
    // An operation that finished just as another branch won still has its result in the slot, so
    // the loop below ends without waiting. Other notifications may wake it early, hence the
    // repeated test; the late result is discarded.
    stop.cancel();
    while (!take_result()) co_await shared->wakeup.wait();
    co_return std::move(*outcome);
}

}  // namespace corvane::desktop::passkey
