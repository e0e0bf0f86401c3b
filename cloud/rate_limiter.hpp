// Counts failed attempts per key (an account's e-mail, a client address) in a
// sliding window; a key with too many failures is refused until the oldest of
// them leaves the window.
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

}  // namespace corvane::cloud
