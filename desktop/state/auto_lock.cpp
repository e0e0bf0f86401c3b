/*
 * Keeps one process-wide clock for timing activity, which reads whole seconds of CLOCK_BOOTTIME
 * until another is installed. Readers load it through an atomic pointer, and only replacements
 * take the mutex.
 */
#include "desktop/state/auto_lock.hpp"

#include <time.h>

#include <mutex>
#include <vector>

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
    // A failed or negative reading becomes 0, so the cast to unsigned can't turn it into a huge
    // time.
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
    // Published only once the list owns the clock, so a reader never gets a pointer that nothing
    // keeps alive.
    current_clock.store(next, std::memory_order_release);
}

}  // namespace corvane::desktop
