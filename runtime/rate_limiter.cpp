/*
 * Derives the unlock wait from a failure count and the time of the last failure. begin_attempt
 * checks the wait and charges a failure under one lock; the returned Attempt then either clears
 * the count or only renews the time, so one wrong password counts once.
 */
#include "runtime/rate_limiter.hpp"

#include <limits>
#include <optional>

namespace corvane::runtime {
namespace {

// Whole seconds since the UNIX epoch; none when the clock reads before it.
std::optional<std::uint64_t> unix_seconds(const common::Clock& clock) {
    const std::int64_t seconds = clock.now().seconds;
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace

void UnlockRateLimiter::stamp_failure_time() {
    last_failure_secs_.store(unix_seconds(*clock_).value_or(0), std::memory_order_relaxed);
}

void UnlockRateLimiter::record_failure() {
    std::lock_guard lock(write_mutex_);
    const auto count = failures_.load(std::memory_order_relaxed);
    // Stops at the maximum, since wrapping round to 0 would lift the wait.
    if (count != std::numeric_limits<std::uint32_t>::max()) {
        failures_.store(count + 1, std::memory_order_relaxed);
    }
    stamp_failure_time();
}

void UnlockRateLimiter::record_success() {
    std::lock_guard lock(write_mutex_);
    failures_.store(0, std::memory_order_relaxed);
}

std::uint64_t UnlockRateLimiter::wait_for(std::uint32_t failures) const {
    if (failures < 3) return 0;
    const std::uint64_t backoff = failures < 5 ? 5 : failures < 10 ? 30 : 300;
    const auto now = unix_seconds(*clock_);
    if (!now) return backoff;
    const std::uint64_t last = last_failure_secs_.load(std::memory_order_relaxed);
    // A clock set back gives 0 elapsed, hence the full wait, instead of an unsigned underflow.
    // With 7 failures, the last at 1000 and now 1012, 30 - 12 leaves 18 seconds.
    const std::uint64_t elapsed = *now > last ? *now - last : 0;
    return elapsed >= backoff ? 0 : backoff - elapsed;
}

std::uint64_t UnlockRateLimiter::remaining_wait_secs() const {
    return wait_for(failures_.load(std::memory_order_relaxed));
}

std::expected<UnlockRateLimiter::Attempt, std::uint64_t> UnlockRateLimiter::begin_attempt() {
    std::lock_guard lock(write_mutex_);
    const auto count = failures_.load(std::memory_order_relaxed);
    if (const auto wait = wait_for(count); wait > 0) return std::unexpected(wait);
    if (count != std::numeric_limits<std::uint32_t>::max()) {
        failures_.store(count + 1, std::memory_order_relaxed);
    }
    stamp_failure_time();
    return Attempt(*this);
}

void UnlockRateLimiter::Attempt::succeeded() {
    // Clearing limiter_ lets only the first report count; otherwise the destructor's failed()
    // would stamp a failure time after a success.
    if (auto* limiter = std::exchange(limiter_, nullptr)) limiter->record_success();
}

void UnlockRateLimiter::Attempt::failed() {
    if (auto* limiter = std::exchange(limiter_, nullptr)) {
        // The count stays as it is, because begin_attempt already raised it.
        std::lock_guard lock(limiter->write_mutex_);
        limiter->stamp_failure_time();
    }
}

}  // namespace corvane::runtime
