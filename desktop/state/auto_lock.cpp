#include "desktop/state/auto_lock.hpp"

#include <time.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop {

namespace {

const BootClock boot_clock_instance;
std::atomic<const ActivityClock*> current_clock{&boot_clock_instance};

std::mutex& installed_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Replaced clocks stay alive: another thread may still read the one it was given.
std::vector<std::shared_ptr<const ActivityClock>>& installed_clocks() {
    static std::vector<std::shared_ptr<const ActivityClock>> clocks;
    return clocks;
}

}  // namespace

std::uint64_t BootClock::now_secs() const noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec);
}

const ActivityClock& activity_clock() noexcept {
    return *current_clock.load(std::memory_order_acquire);
}

void set_activity_clock_for_testing(std::shared_ptr<const ActivityClock> clock) {
    std::lock_guard lock(installed_mutex());
    const ActivityClock* next = clock ? clock.get() : &boot_clock_instance;
    if (clock) installed_clocks().push_back(std::move(clock));
    current_clock.store(next, std::memory_order_release);
}

bool check_auto_lock(const AutoLockManager& manager, AppState& app, Shell& shell) {
    if (!app.session()->is_unlocked()) return false;
    const std::uint64_t timeout = manager.timeout_secs();
    if (timeout == 0) return false;
    const std::uint64_t idle = manager.idle_secs();
    if (idle < timeout) return false;
    common::log_info("Auto-lock triggered after " + std::to_string(idle) + " seconds idle");
    run_lock_sequence(app, shell);
    return true;
}

void run_auto_lock_checker(const std::shared_ptr<AutoLockManager>& manager, AppState& app,
                           Shell& shell, const std::function<void()>& wait) {
    while (manager->running()) {
        wait();
        if (!manager->running()) break;
        check_auto_lock(*manager, app, shell);
    }
    common::log_debug("auto_lock checker thread exited");
}

void start_auto_lock_checker(std::shared_ptr<AutoLockManager> manager, AppState& app,
                             Shell& shell) {
    try {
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
