// The instants of the interface's failure reports accepted in the last minute, on a
// monotonic clock. The application's state holds the one every window's reports count
// against.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/time.hpp"

namespace corvane::desktop {

// Accepted frontend reports in any 60 seconds.
inline constexpr std::size_t kFrontendEventsPerMinute = 40;

class FrontendEventWindow {
public:
    // Timed on `clock`'s monotonic reading.
    FrontendEventWindow(std::size_t per_minute, std::shared_ptr<const common::Clock> clock)
        : per_minute_(per_minute), clock_(std::move(clock)) {}

    // Counts one and runs `accepted` when fewer than the limit were accepted in the 60 s
    // before now; false, with nothing run, otherwise. `accepted` runs under the window's
    // lock, so that what it writes comes in the order of acceptance.
    template <class F>
    bool admit(F&& accepted) {
        std::lock_guard lock(mutex_);
        const common::MonotonicInstant now = clock_->monotonic();
        while (!accepted_.empty() && now - accepted_.front() >= std::chrono::seconds(60))
            accepted_.pop_front();
        if (accepted_.size() >= per_minute_) return false;
        accepted_.push_back(now);
        std::forward<F>(accepted)();
        return true;
    }

private:
    std::size_t per_minute_;
    std::shared_ptr<const common::Clock> clock_;
    std::mutex mutex_;
    std::deque<common::MonotonicInstant> accepted_;
};

}  // namespace corvane::desktop
