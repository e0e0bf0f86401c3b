// The auto-lock manager's shared state: the time of the last user activity, the idle
// period after which the vault locks (0 = never) and the flag that keeps the auto-lock
// checker (services/auto_lock_checker.hpp) running. Commands stamp the activity time; the
// checker only reads it.
//
// Activity is timed on the clock's monotonic reading, the boot-time clock (CLOCK_BOOTTIME)
// in the program: it never steps when the wall clock is set back and keeps counting while
// the machine is suspended, so neither a clock change nor a suspend can hold auto-lock off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/time.hpp"
#include "desktop/ipc/activity_recorder.hpp"

namespace corvane::desktop {

inline constexpr std::uint64_t kDefaultAutoLockSeconds = 300;

class AutoLockManager final : public ActivityRecorder {
public:
    // Activity is timed in whole seconds of `clock`'s monotonic reading.
    explicit AutoLockManager(std::shared_ptr<const common::Clock> clock) noexcept
        : clock_(std::move(clock)), last_activity_secs_(now_secs()) {}

    // A single atomic store, so the command gate needs no lock.
    void record_activity() noexcept override { last_activity_secs_.store(now_secs()); }

    // On the activity clock, not a calendar time.
    std::uint64_t last_activity_secs() const noexcept { return last_activity_secs_.load(); }
    // Seconds since the last activity; 0 if the clock reads earlier.
    std::uint64_t idle_secs() const noexcept {
        const std::uint64_t now = now_secs();
        const std::uint64_t last = last_activity_secs_.load();
        return now > last ? now - last : 0;
    }
    std::uint64_t timeout_secs() const noexcept { return timeout_secs_.load(); }
    void set_timeout_secs(std::uint64_t seconds) noexcept { timeout_secs_.store(seconds); }
    bool running() const noexcept { return running_.load(); }
    void stop() noexcept { running_.store(false); }

private:
    std::uint64_t now_secs() const noexcept {
        const auto since =
            std::chrono::floor<std::chrono::seconds>(clock_->monotonic().time_since_epoch());
        return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
    }

    std::shared_ptr<const common::Clock> clock_;
    std::atomic<std::uint64_t> last_activity_secs_;
    std::atomic<std::uint64_t> timeout_secs_{kDefaultAutoLockSeconds};
    std::atomic<bool> running_{true};
};

}  // namespace corvane::desktop
