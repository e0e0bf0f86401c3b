// The auto-lock checker: a thread of its own that looks at the activity time every poll
// interval and runs the lock sequence once the vault has been idle for the time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace corvane::desktop {

class AppState;
class AutoLockManager;
class Shell;

// How often the checker looks.
inline constexpr std::chrono::seconds kAutoLockPollInterval{10};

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
