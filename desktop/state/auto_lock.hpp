// The auto-lock manager's shared state: the time of the last user activity, the idle
// period after which the vault locks (0 = never) and the flag that keeps the auto-lock
// checker running. Commands stamp the activity time; the checker only reads it.
//
// Activity is timed on the boot-time clock (CLOCK_BOOTTIME): it never steps when the
// wall clock is set back and keeps counting while the machine is suspended, so neither
// a clock change nor a suspend can hold auto-lock off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane::desktop {

class AppState;
class Shell;

inline constexpr std::uint64_t kDefaultAutoLockSeconds = 300;
// How often the checker looks.
inline constexpr std::chrono::seconds kAutoLockPollInterval{10};

// Whole seconds on a monotonic clock that counts suspend time.
class ActivityClock {
public:
    virtual ~ActivityClock() = default;
    virtual std::uint64_t now_secs() const noexcept = 0;
};

class BootClock final : public ActivityClock {
public:
    std::uint64_t now_secs() const noexcept override;
};

class FakeActivityClock final : public ActivityClock {
public:
    explicit FakeActivityClock(std::uint64_t start = 0) noexcept : now_(start) {}
    std::uint64_t now_secs() const noexcept override { return now_.load(); }
    void set(std::uint64_t seconds) noexcept { now_.store(seconds); }
    void advance(std::uint64_t seconds) noexcept { now_.fetch_add(seconds); }

private:
    std::atomic<std::uint64_t> now_;
};

// The process-wide activity clock (the boot-time clock unless a test installed another;
// nullptr restores it).
const ActivityClock& activity_clock() noexcept;
void set_activity_clock_for_testing(std::shared_ptr<const ActivityClock> clock);

class AutoLockManager {
public:
    AutoLockManager() noexcept : last_activity_secs_(activity_clock().now_secs()) {}

    // A single atomic store, so the command gate needs no lock.
    void record_activity() noexcept { last_activity_secs_.store(activity_clock().now_secs()); }

    // On the activity clock, not a calendar time.
    std::uint64_t last_activity_secs() const noexcept { return last_activity_secs_.load(); }
    // Seconds since the last activity; 0 if the clock reads earlier.
    std::uint64_t idle_secs() const noexcept {
        const std::uint64_t now = activity_clock().now_secs();
        const std::uint64_t last = last_activity_secs_.load();
        return now > last ? now - last : 0;
    }
    std::uint64_t timeout_secs() const noexcept { return timeout_secs_.load(); }
    void set_timeout_secs(std::uint64_t seconds) noexcept { timeout_secs_.store(seconds); }
    bool running() const noexcept { return running_.load(); }
    void stop() noexcept { running_.store(false); }

private:
    std::atomic<std::uint64_t> last_activity_secs_;
    std::atomic<std::uint64_t> timeout_secs_{kDefaultAutoLockSeconds};
    std::atomic<bool> running_{true};
};

// One look of the checker: while the vault is unlocked, auto-lock is on and the idle
// time has reached the time-out, logs the idle time and runs the full lock sequence.
// True when it locked.
bool check_auto_lock(const AutoLockManager& manager, AppState& app, Shell& shell);

// The checker's loop, until `running` is false: wait one poll interval, look. `wait` is
// the pause (a plain sleep in the program, the test's clock in tests).
void run_auto_lock_checker(const std::shared_ptr<AutoLockManager>& manager, AppState& app,
                           Shell& shell, const std::function<void()>& wait);

// Starts the checker on a detached thread of its own and returns at once; stops the
// program with "failed to spawn thread" if the system refuses the thread. `app` and
// `shell` are touched only while `running` is true, which shutdown clears first.
void start_auto_lock_checker(std::shared_ptr<AutoLockManager> manager, AppState& app, Shell& shell);

}  // namespace corvane::desktop
