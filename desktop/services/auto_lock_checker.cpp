/*
 * Locks the vault after a stretch of inactivity. A detached thread alternates a pause with one
 * check, and each check reads the session, the time-out and the idle time afresh, so a changed
 * setting counts from the next round.
 */
#include "desktop/services/auto_lock_checker.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/auto_lock.hpp"

namespace corvane::desktop {

bool check_auto_lock(const AutoLockManager& manager, AppState& app, Shell& shell) {
    if (!app.session()->is_unlocked()) return false;
    const std::uint64_t timeout = manager.timeout_secs();
    // Zero means auto-lock is off; without this test any idle time would reach the time-out.
    if (timeout == 0) return false;
    const std::uint64_t idle = manager.idle_secs();
    // Reaching the time-out is enough: with 300 seconds set, 299 idle does nothing and 300 locks.
    if (idle < timeout) return false;
    common::log_info("Auto-lock triggered after " + std::to_string(idle) + " seconds idle");
    run_lock_sequence(app, shell);
    return true;
}

void run_auto_lock_checker(const std::shared_ptr<AutoLockManager>& manager, AppState& app,
                           Shell& shell, const std::function<void()>& wait) {
    while (manager->running()) {
        wait();
        // Shutdown may clear the flag during the pause, so it is read again before app and shell
        // are touched.
        if (!manager->running()) break;
        check_auto_lock(*manager, app, shell);
    }
    common::log_debug("auto_lock checker thread exited");
}

void start_auto_lock_checker(std::shared_ptr<AutoLockManager> manager, AppState& app,
                             Shell& shell) {
    try {
        // The thread shares ownership of the manager, so it can still read the flag after the
        // starter lets go; app and shell are only borrowed.
        std::thread([manager = std::move(manager), &app, &shell] {
            run_auto_lock_checker(manager, app, shell,
                                  [] { std::this_thread::sleep_for(kAutoLockPollInterval); });
        }).detach();
    } catch (const std::system_error&) {
        std::cerr << "failed to spawn thread\n";
        std::abort();
    }
}

}  // namespace corvane::desktop
