// Counts failed attempts per key (an account's e-mail, a client address) in a
// sliding window. RateLimiter refuses a key with too many failures until the
// oldest of them leaves the window; BackoffLimiter lets a few failures pass and
// then makes each further attempt wait a delay that doubles with every failure,
// so that guessing slows to a crawl while nobody is locked out for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time.hpp"

namespace corvane::cloud {

struct RateLimit {
    std::size_t failures = 10;
    std::chrono::seconds window{900};
};

class RateLimiter {
public:
    explicit RateLimiter(RateLimit limit) : limit_(limit) {}

    // Seconds until the key may try again (at least 1), or nullopt when it may now.
    std::optional<std::uint64_t> retry_after(std::string_view key, common::Timestamp now);
    void record_failure(std::string_view key, common::Timestamp now);
    void clear(std::string_view key);
    void set_limit(RateLimit limit) { limit_ = limit; }

private:
    void prune(std::deque<std::int64_t>& failures, std::int64_t now_ms) const;
    void prune_all(std::int64_t now_ms);

    RateLimit limit_;
    std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
    std::size_t since_sweep_ = 0;
};

struct Backoff {
    std::size_t free = 5;                    // failures before any wait
    std::chrono::seconds first_delay{1};     // the wait after the first failure past them
    std::chrono::seconds max_delay{900};     // the doubling stops here
    std::chrono::seconds window{24 * 3600};  // a failure older than this is forgotten

    // The wait after the n-th failure in the window (none while n < free).
    std::chrono::seconds delay_after(std::size_t failures) const;
};

class BackoffLimiter {
public:
    explicit BackoffLimiter(Backoff backoff) : backoff_(backoff) {}

    // Seconds until the key may try again (at least 1), or nullopt when it may now.
    std::optional<std::uint64_t> retry_after(std::string_view key, common::Timestamp now);
    void record_failure(std::string_view key, common::Timestamp now);
    void clear(std::string_view key);
    void set_backoff(Backoff backoff) { backoff_ = backoff; }
    const Backoff& backoff() const { return backoff_; }

private:
    void prune(std::deque<std::int64_t>& failures, std::int64_t now_ms) const;
    void prune_all(std::int64_t now_ms);

    Backoff backoff_;
    std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
    std::size_t since_sweep_ = 0;
};

}  // namespace corvane::cloud
