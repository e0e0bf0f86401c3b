/*
 * Keeps, for each key, a deque of failure times in milliseconds, oldest first, and turns it into a
 * wait in whole seconds. A caller asks retry_after before an attempt, calls record_failure when it
 * fails and clear when it succeeds. Expired times are dropped when a key is read or added to, and
 * every 1024th recorded failure walks the whole table. Even retry_after changes the deques, so
 * threads that share a limiter need a lock around it.
 */
#include "cloud/rate_limiter.hpp"

#include <algorithm>
#include <iterator>

namespace corvane::cloud {

namespace {

// A sweep of keys whose failures all left the window, so that a flood of
// distinct keys cannot grow the table without end.
constexpr std::size_t kSweepEvery = 1024;

std::int64_t window_ms(const RateLimit& limit) {
    return static_cast<std::int64_t>(limit.window.count()) * 1000;
}

}  // namespace

// Stops at the first time still inside the window, which relies on times being appended in order.
// A failure exactly one window old is gone: one at 0 ms with a 900 s window drops at 900000.
void RateLimiter::prune(std::deque<std::int64_t>& failures, std::int64_t now_ms) const {
    while (!failures.empty() && failures.front() + window_ms(limit_) <= now_ms)
        failures.pop_front();
}

void RateLimiter::prune_all(std::int64_t now_ms) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        prune(it->second, now_ms);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

std::optional<std::uint64_t> RateLimiter::retry_after(std::string_view key, common::Timestamp now) {
    const auto found = failures_.find(std::string(key));
    if (found == failures_.end()) return std::nullopt;
    const std::int64_t now_ms = now.unix_millis();
    prune(found->second, now_ms);
    // A limit of 0 switches the refusal off. The size test also keeps the subtraction below from
    // wrapping round.
    if (limit_.failures == 0 || found->second.size() < limit_.failures) return std::nullopt;
    // Free again once enough of the oldest failures have left the window.
    const auto index = found->second.size() - limit_.failures;
    // With a limit of 10 and 11 times kept, index is 1: once that second-oldest failure leaves, 9
    // remain and the key is free.
    const std::int64_t free_at = found->second[index] + window_ms(limit_);
    const std::int64_t wait_ms = free_at - now_ms;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, (wait_ms + 999) / 1000));
}

void RateLimiter::record_failure(std::string_view key, common::Timestamp now) {
    const std::int64_t now_ms = now.unix_millis();
    // The sweep runs before the reference below is taken, since it may erase this very key.
    if (++since_sweep_ >= kSweepEvery) {
        since_sweep_ = 0;
        prune_all(now_ms);
    }
    auto& failures = failures_[std::string(key)];
    prune(failures, now_ms);
    failures.push_back(now_ms);
    // Older failures than the limit needs never matter again.
    while (failures.size() > limit_.failures + 1) failures.pop_front();
}

void RateLimiter::clear(std::string_view key) { failures_.erase(std::string(key)); }

// ---- BackoffLimiter

namespace {

// Failures kept per key: past this many the delay is at its cap long since.
constexpr std::size_t kBackoffKept = 64;

}  // namespace

std::chrono::seconds Backoff::delay_after(std::size_t failures) const {
    if (failures < free) return std::chrono::seconds(0);
    // With the defaults the 5th failure waits 1 s, the 6th 2 s and the 14th 512 s; the 15th would
    // give 1024 s and is cut to 900.
    const std::size_t doublings = failures - free;
    // Past 30 doublings any first delay is beyond any sensible cap.
    if (doublings >= 30) return max_delay;
    const auto grown = first_delay * (std::int64_t{1} << doublings);
    return std::min(grown, max_delay);
}

void BackoffLimiter::prune(std::deque<std::int64_t>& failures, std::int64_t now_ms) const {
    const std::int64_t window = static_cast<std::int64_t>(backoff_.window.count()) * 1000;
    while (!failures.empty() && failures.front() + window <= now_ms) failures.pop_front();
}

void BackoffLimiter::prune_all(std::int64_t now_ms) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        prune(it->second, now_ms);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

std::optional<std::uint64_t> BackoffLimiter::retry_after(std::string_view key,
                                                         common::Timestamp now) {
    const auto found = failures_.find(std::string(key));
    if (found == failures_.end()) return std::nullopt;
    const std::int64_t now_ms = now.unix_millis();
    prune(found->second, now_ms);
    if (found->second.empty()) return std::nullopt;
    const auto delay = backoff_.delay_after(found->second.size());
    if (delay.count() == 0) return std::nullopt;
    // Counts from the newest failure, not the oldest. Under the defaults 7 failures wait 4 s, so
    // with the last at 10000 ms and now at 12500 the remaining 1500 ms round up to 2 s.
    const std::int64_t free_at = found->second.back() + delay.count() * 1000;
    if (free_at <= now_ms) return std::nullopt;
    const std::int64_t wait_ms = free_at - now_ms;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, (wait_ms + 999) / 1000));
}

void BackoffLimiter::record_failure(std::string_view key, common::Timestamp now) {
    const std::int64_t now_ms = now.unix_millis();
    if (++since_sweep_ >= kSweepEvery) {
        since_sweep_ = 0;
        prune_all(now_ms);
    }
    auto& failures = failures_[std::string(key)];
    prune(failures, now_ms);
    // Keeping at least free + 31 times lets the doublings pass 30, so the trimming below never
    // shortens a delay.
    failures.push_back(now_ms);
    while (failures.size() > std::max(kBackoffKept, backoff_.free + 31)) failures.pop_front();
}

void BackoffLimiter::clear(std::string_view key) { failures_.erase(std::string(key)); }

}  // namespace corvane::cloud
