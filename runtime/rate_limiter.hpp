// UnlockRateLimiter: slows down repeated wrong master passwords. Kept in memory
// only; every process starts with no failures.
//   fewer than 3 failures: no wait; 3-4: 5 s; 5-9: 30 s; 10 or more: 300 s,
//   counted from the last failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "common/time.hpp"

namespace corvane::runtime {

class UnlockRateLimiter {
public:
    // Waits are counted in whole seconds of `clock`'s calendar time; a reading before
    // the UNIX epoch gives the full wait.
    explicit UnlockRateLimiter(std::shared_ptr<const common::Clock> clock)
        : clock_(std::move(clock)) {}
    UnlockRateLimiter(const UnlockRateLimiter&) = delete;
    UnlockRateLimiter& operator=(const UnlockRateLimiter&) = delete;

    void record_failure();
    // Resets the count; the time of the last failure stays.
    void record_success();
    // 0 when an attempt may be made now.
    std::uint64_t remaining_wait_secs() const;

    // One password attempt, counted as a failure from the moment it is admitted
    // until it is reported as a success, so that attempts made in parallel see
    // each other and cannot slip past the wait together. An attempt dropped
    // without a report stays a failure.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt() { failed(); }

        void succeeded();
        // Restarts the wait from now, the moment the attempt is known to have failed.
        void failed();

    private:
        friend class UnlockRateLimiter;
        explicit Attempt(UnlockRateLimiter& limiter) : limiter_(&limiter) {}
        UnlockRateLimiter* limiter_;
    };

    // Admits an attempt, or gives the seconds still to wait (above 0), as one step.
    std::expected<Attempt, std::uint64_t> begin_attempt();

    std::uint32_t failures() const noexcept { return failures_.load(std::memory_order_relaxed); }

private:
    std::uint64_t wait_for(std::uint32_t failures) const;
    void stamp_failure_time();

    std::shared_ptr<const common::Clock> clock_;
    // Writers serialise here so that admitting an attempt is one step; readers
    // use the atomics alone.
    std::mutex write_mutex_;
    std::atomic<std::uint32_t> failures_{0};
    std::atomic<std::uint64_t> last_failure_secs_{0};
};

}  // namespace corvane::runtime
