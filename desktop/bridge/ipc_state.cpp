/*
 * Implements the state that the local API's guards, routes and background tasks share: the bearer
 * token, the request windows, the kept answers and the pending candidates. The methods of the
 * token, the rate limiter and the candidates take their own lock, whereas IdempotencyCache leaves
 * locking to its caller. Ages are measured between monotonic instants, so setting the wall clock
 * does not age an entry.
 */
#include "desktop/bridge/ipc_state.hpp"

#include <cerrno>

namespace corvane::desktop::bridge {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Hands back the table's own text in key, which outlives the request, because the rate limiter
// stores it as a map key. An unknown path gives 0 and leaves key untouched.
std::size_t limit_of(std::string_view path, std::string_view& key) {
    for (const auto& route : kRouteLimits) {
        if (route.path == path) {
            key = route.path;
            return route.per_minute;
        }
    }
    return 0;
}

}  // namespace

std::expected<void, common::FileError> write_private_atomic(const std::filesystem::path& file,
                                                            std::string_view bytes) {
    auto written = common::write_private_file(file, bytes, common::WriteMode::Replace);
    // After the rename the file holds the new content whole; only its survival of a power
    // cut is in doubt, and a reader finds the new content.
    if (!written && written.error().step == common::FileStep::SyncFolder) return {};
    return written;
}

std::uint64_t unix_seconds(const common::Clock& clock) {
    const std::int64_t seconds = clock.now().seconds;
    // A plain cast would turn -1 into the largest 64-bit number.
    return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
}

void IdempotencyCache::prune(common::MonotonicInstant now) {
    std::erase_if(entries, [now](const auto& entry) {
        return now - entry.second.stored_at >= kIdempotencyLifetime;
    });
}

void IdempotencyCache::insert(std::string key, IdempotencyEntry entry) {
    if (entries.size() >= kIdempotencyCapacity) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.stored_at < oldest->second.stored_at) oldest = it;
        }
        entries.erase(oldest);
    }
    entries.insert_or_assign(std::move(key), std::move(entry));
}

// With the limit of 10 for /api/save, an eleventh request within 60 s finds 10 stamps and is
// refused without adding one, so retries do not delay the moment when the oldest stamp expires.
bool RateLimiter::check(std::string_view path) {
    std::string_view key;
    const std::size_t limit = limit_of(path, key);
    if (limit == 0) return true;
    const auto now = clock_->monotonic();
    std::lock_guard lock(mutex_);
    auto& window = windows_[key];
    // A stamp exactly 60 s old still counts.
    while (!window.empty() && now - window.front() > kRateWindow) window.pop_front();
    if (window.size() >= limit) return false;
    window.push_back(now);
    return true;
}

// For a token of 64 characters the header value must have 7 + 64 = 71. Differences are collected
// with OR and judged once at the end, as an early return would show how much of the start matched.
bool BearerToken::accepts(std::string_view authorization) const {
    std::shared_lock lock(mutex_);
    const std::size_t expected_size = kBearerPrefix.size() + token_.size();
    if (authorization.size() != expected_size) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < kBearerPrefix.size(); ++i) {
        difference |= static_cast<unsigned char>(authorization[i] ^ kBearerPrefix[i]);
    }
    const std::string_view token = token_.view();
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |=
            static_cast<unsigned char>(authorization[kBearerPrefix.size() + i] ^ token[i]);
    }
    return difference == 0;
}

std::expected<void, common::FileError> BearerToken::rotate(const std::filesystem::path& file,
                                                           common::SecretString next) {
    std::unique_lock lock(mutex_);
    // Checked under the same lock that retire takes, so no rotation can slip in between setting
    // the flag and removing the files.
    if (retired_) {
        return std::unexpected(
            common::FileError{EBADF, "The local API has stopped", common::FileStep::Check});
    }
    if (auto written = write_private_atomic(file, next.view()); !written) return written;
    token_ = std::move(next);
    return {};
}

// The callback runs with the lock held and must not call a method of this token, since one thread
// cannot take a std::shared_mutex twice.
void BearerToken::retire(const std::function<void()>& remove) {
    std::unique_lock lock(mutex_);
    retired_ = true;
    remove();
}

common::SecretString BearerToken::current() const {
    std::shared_lock lock(mutex_);
    return token_;
}

void PendingCandidates::clear() {
    std::lock_guard lock(mutex_);
    candidates_.clear();
}

void PendingCandidates::prune(std::string_view session_id, common::MonotonicInstant now) {
    std::lock_guard lock(mutex_);
    std::erase_if(candidates_, [&](const auto& entry) {
        return entry.second.session_key != session_id ||
               now - entry.second.put_at >= kCandidateLifetime;
    });
}

void PendingCandidates::put(const common::Uuid& id, CredentialCandidate candidate) {
    std::lock_guard lock(mutex_);
    candidates_.insert_or_assign(id, std::move(candidate));
}

std::size_t PendingCandidates::size() const {
    std::lock_guard lock(mutex_);
    return candidates_.size();
}

// The instance id is made anew at each server start, so a candidate's session_key matches only
// within the same run and generation; prune drops the others.
std::string IpcState::session_id(std::uint64_t generation) const {
    return instance_id + ":" + std::to_string(generation);
}

}  // namespace corvane::desktop::bridge
