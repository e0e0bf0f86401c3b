// The auto-lock manager's shared state: the time of the last user activity, the idle
// period after which the vault locks (0 = never) and the flag that keeps the auto-lock
// checker running. Commands stamp the activity time; the checker only reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::desktop {

inline constexpr std::uint64_t kDefaultAutoLockSeconds = 300;

// Whole UNIX seconds from the process clock; 0 for a clock before 1970.
std::uint64_t unix_seconds_now() noexcept;

class AutoLockManager {
public:
    AutoLockManager() noexcept : last_activity_secs_(unix_seconds_now()) {}

    // A single atomic store, so the command gate needs no lock.
    void record_activity() noexcept { last_activity_secs_.store(unix_seconds_now()); }

    std::uint64_t last_activity_secs() const noexcept { return last_activity_secs_.load(); }
    std::uint64_t timeout_secs() const noexcept { return timeout_secs_.load(); }
    void set_timeout_secs(std::uint64_t seconds) noexcept { timeout_secs_.store(seconds); }
    bool running() const noexcept { return running_.load(); }
    void stop() noexcept { running_.store(false); }

private:
    std::atomic<std::uint64_t> last_activity_secs_;
    std::atomic<std::uint64_t> timeout_secs_{kDefaultAutoLockSeconds};
    std::atomic<bool> running_{true};
};

}  // namespace corvane::desktop
