// The bookkeeping around passkey ceremonies. The manager admits at most one ceremony at
// a time in the whole process, keyed by a request id the interface chooses for each
// attempt, and lets any thread cancel one by its id or all of them (the lock sequence,
// shutdown). A `Lease` is the admission ticket of one ceremony: it carries the cancel
// signal, and a sign-in installs its new local session under it, so that a cancellation
// that arrives during or shortly after the installation rolls that session back.
//
// Lock order: the manager's mutex first; the session's and the sync manager's own locks
// are taken under it only by an installation step, and a rollback takes them after the
// manager's mutex is released. An installation step must not cancel ceremonies itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/state/passkey_signals.hpp"

namespace corvane::core::session {
class SessionHandle;
}

namespace corvane::desktop::passkey {

// Cancellations and completed installations are remembered this long.
inline constexpr std::chrono::seconds kRememberFor{300};
// The cancelled ids are forgotten all at once when they reach this many.
inline constexpr std::size_t kMaxCancelledIds = 64;
// The installed ids never exceed this many; the oldest goes first.
inline constexpr std::size_t kMaxInstalledIds = 16;
// How often a ceremony looks at the session it was started under.
inline constexpr std::chrono::milliseconds kSessionWatchInterval{100};

// What was installed under a lease, and what undoing it needs.
struct Installed {
    std::shared_ptr<core::session::SessionHandle> session;
    std::shared_ptr<core::sync::SyncManager> sync_manager;
    std::uint64_t session_generation = 0;     // read right after the installation
    std::uint64_t configuration_version = 0;  // captured before the ceremony
};

// Undoes an installation: locks the session if it is still the one installed, and then
// forgets the cloud configuration if it is still the captured one (or the one the cloud
// sign-in made right after the installation). Never fails.
void roll_back(const Installed& installed);

class Lease;

// One per process, made with std::make_shared (its leases hold it).
class PasskeyManager : public std::enable_shared_from_this<PasskeyManager> {
public:
    // The memory below is timed on `clock`'s monotonic reading; `timers` run the ceremonies'
    // limits and watches.
    explicit PasskeyManager(std::shared_ptr<const common::Clock> clock,
                            std::shared_ptr<CeremonyTimers> timers = steady_ceremony_timers());
    PasskeyManager(const PasskeyManager&) = delete;
    PasskeyManager& operator=(const PasskeyManager&) = delete;

    // Admits the ceremony of `request_id`: "auth/passkey_canceled" when that id was
    // cancelled within the last 300 s, "auth/passkey_conflict" when a session was
    // installed under it within the last 300 s, "auth/passkey_busy" while any ceremony
    // runs.
    AppResult<Lease> begin(const common::Uuid& request_id);
    // Cancels the ceremony of `request_id` if it runs, and remembers the id as cancelled
    // (also before its `begin`). A session installed under it (while it runs, or within
    // 300 s of its end) is rolled back. Any thread; never fails.
    void cancel(const common::Uuid& request_id);
    // Cancels the running ceremony, if any, rolling back a session installed under it.
    // Any thread; waits at most for an installation under way.
    void cancel_all();

    CeremonyTimers& timers() const noexcept { return *timers_; }

private:
    friend class Lease;

    struct Active {
        CancelSignal signal;
        common::Uuid request_id;
        std::optional<Installed> installed;
    };

    // Whole seconds of the clock since `since` have reached 300.
    bool stale(common::MonotonicInstant since) const;

    std::shared_ptr<const common::Clock> clock_;
    std::shared_ptr<CeremonyTimers> timers_;
    std::mutex mutex_;  // guards the three below
    std::map<common::Uuid, common::MonotonicInstant> cancelled_;
    std::map<common::Uuid, std::pair<common::MonotonicInstant, Installed>> installed_;
    std::optional<Active> active_;
};

// The admission ticket of one ceremony. Not copied: a flow that hands it to another
// task shares it through a shared_ptr, and the ceremony ends when the last holder drops
// it. A moved-from lease ends nothing.
class Lease {
public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    const common::Uuid& request_id() const noexcept { return request_id_; }
    CeremonyTimers& timers() const noexcept { return manager_->timers(); }
    // A new receiver of this ceremony's cancel signal.
    CancelReceiver cancel_signal() const { return signal_; }

    // "auth/passkey_canceled" once the ceremony was cancelled.
    AppResult<void> ensure() const;

    // Runs `step(std::move(material))` under the manager's lock, so that a cancellation
    // either comes before it (and it does not run) or sees what it installed and rolls it
    // back. Refuses with "auth/passkey_canceled" when this ceremony is no longer the
    // running one or was cancelled, and with `session_locked` "Cloud or vault session
    // changed" when the session (generation, unlocked) or the cloud configuration version
    // is no longer the captured one; `material`, a type that wipes itself, is then
    // destroyed before this returns. The step's own failure is returned unchanged.
    template <class Material, class Step>
    std::invoke_result_t<Step&, Material&&> install(
        std::shared_ptr<core::session::SessionHandle> session,
        std::shared_ptr<core::sync::SyncManager> sync_manager, std::uint64_t session_generation,
        bool unlocked, std::uint64_t configuration_version, Material material, Step step) const {
        std::optional<std::invoke_result_t<Step&, Material&&>> result;
        std::optional<AppError> refusal =
            install_under_lock(Installed{.session = std::move(session),
                                         .sync_manager = std::move(sync_manager),
                                         .session_generation = session_generation,
                                         .configuration_version = configuration_version},
                               unlocked, [&]() -> bool {
                                   result.emplace(step(std::move(material)));
                                   return result->has_value();
                               });
        if (refusal) {
            { [[maybe_unused]] const Material dropped = std::move(material); }
            return std::unexpected(std::move(*refusal));
        }
        return std::move(*result);
    }

private:
    friend class PasskeyManager;
    Lease(std::shared_ptr<PasskeyManager> manager, CancelReceiver signal, common::Uuid request_id)
        : manager_(std::move(manager)), signal_(std::move(signal)), request_id_(request_id) {}

    // The refusal, or none when `run` ran (whatever the step returned; `run` reports
    // whether it succeeded). `captured` holds the generation and version captured.
    std::optional<AppError> install_under_lock(const Installed& captured, bool unlocked,
                                               const std::function<bool()>& run) const;

    std::shared_ptr<PasskeyManager> manager_;  // null once moved from
    CancelReceiver signal_;
    common::Uuid request_id_;
};

// The snapshot an account-passkey command takes before its first cloud request: the
// cloud configuration whose server and token its requests use, the session generation
// and the configuration version.
struct Context {
    core::sync::SyncConfig config;
    std::uint64_t session_generation = 0;
    std::uint64_t configuration_version = 0;

    // `session_locked` "Cloud or vault session changed" unless the session still has the
    // captured generation and is unlocked, and the configuration the captured version.
    AppResult<void> ensure(const core::session::SessionHandle& session,
                           const core::sync::SyncManager& sync_manager) const;

    // A ceremony raced by `wait`. It is handed a stop signal and ends soon once that is set.
    using Operation =
        std::function<boost::asio::awaitable<AppResult<common::json::Value>>(CancelReceiver stop)>;

    // Runs `operation` and takes the first of, looked at in this order each time anything
    // happens: a cancellation of the lease ("auth/passkey_canceled"); a change of the
    // captured session, looked at every 100 ms ("Cloud or vault session changed"); the
    // operation's end, whose result stands unless `ensure` or `Lease::ensure` then fails.
    // A losing operation is stopped, and its end awaited, before this returns.
    boost::asio::awaitable<AppResult<common::json::Value>> wait(
        std::shared_ptr<core::session::SessionHandle> session,
        std::shared_ptr<core::sync::SyncManager> sync_manager, std::shared_ptr<const Lease> lease,
        Operation operation) const;
};

}  // namespace corvane::desktop::passkey
