// An activity clock that a test sets and moves by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "desktop/state/auto_lock.hpp"

namespace corvane::desktop::testing {

class FakeActivityClock final : public ActivityClock {
public:
    explicit FakeActivityClock(std::uint64_t start = 0) noexcept : now_(start) {}
    std::uint64_t now_secs() const noexcept override { return now_.load(); }
    void set(std::uint64_t seconds) noexcept { now_.store(seconds); }
    void advance(std::uint64_t seconds) noexcept { now_.fetch_add(seconds); }

private:
    std::atomic<std::uint64_t> now_;
};

}  // namespace corvane::desktop::testing
