// The shared state of the local HTTP API: what every guard, route and background task of
// the server reads, made once per server start and held through shared ownership.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/private_file.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "desktop/bridge/save_request.hpp"

namespace corvane::core::session {
class SessionHandle;
}
namespace corvane::desktop {
class ClipboardService;
class UpdateRecoveryState;
}  // namespace corvane::desktop

namespace corvane::desktop::bridge {

// Writes the whole of `bytes` to `file` (mode 0600) so that a reader finds the old or the
// new content, never a part; no temporary file stays behind after a failure.
std::expected<void, common::FileError> write_private_atomic(const std::filesystem::path& file,
                                                            std::string_view bytes);

// Whole seconds since 1970 of the clock's calendar time; 0 when it reads earlier.
std::uint64_t unix_seconds(const common::Clock& clock);

struct RouteLimit {
    std::string_view path;
    std::size_t per_minute;
};

// Every route of the local API with its requests per sliding 60 s, in the order the
// routes are registered.
inline constexpr RouteLimit kRouteLimits[] = {
    {"/api/status", 600},
    {"/api/lock", 30},
    {"/api/search", 120},
    {"/api/fill", 120},
    {"/api/totp", 120},
    {"/api/save", 10},
    {"/api/match", 120},
    {"/api/clipboard", 120},
    {"/api/items-by-ids", 120},
    {"/api/candidates/put", 30},
    {"/api/candidates/list", 120},
    {"/api/candidates/commit", 10},
    {"/api/candidates/delete", 60},
};

inline constexpr auto kRateWindow = std::chrono::seconds(60);

// Per-route sliding-window counter. Keys are the table's own path texts, never the
// request's, so the map holds at most one queue per route.
class RateLimiter {
public:
    explicit RateLimiter(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}

    // Allowed when fewer than the route's limit were allowed within the last 60 s; only an
    // allowed request is recorded. A path outside the table is always allowed.
    bool check(std::string_view path);

private:
    std::shared_ptr<const common::Clock> clock_;
    std::mutex mutex_;
    std::unordered_map<std::string_view, std::deque<common::MonotonicInstant>> windows_;
};

// The bearer token under its read-write lock. A rotation holds the write lock across the
// file write, so no request compares against a token the file no longer holds, and a
// failed write leaves both on the old one.
class BearerToken {
public:
    explicit BearerToken(common::SecretString token) : token_(std::move(token)) {}

    // True when `authorization` is exactly "Bearer " and the current token; the comparison
    // takes the same time wherever the first difference is.
    bool accepts(std::string_view authorization) const;

    // Writes `next` to `file` through the private writer and only then takes it into use.
    // Refused (EBADF) once retired.
    std::expected<void, common::FileError> rotate(const std::filesystem::path& file,
                                                  common::SecretString next);

    // At an orderly exit: runs `remove` under the write lock and refuses every later
    // rotation, so that no rotation writes the file again after it is removed.
    void retire(const std::function<void()>& remove);

    common::SecretString current() const;

private:
    mutable std::shared_mutex mutex_;
    common::SecretString token_;
    bool retired_ = false;
};

// One answered write of the save, candidate commit and clipboard routes.
struct IdempotencyEntry {
    common::MonotonicInstant stored_at;
    std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of what was written
    std::string answer;                          // the answer's JSON text
};

inline constexpr auto kIdempotencyLifetime = std::chrono::seconds(300);
inline constexpr std::size_t kIdempotencyCapacity = 100;

// The answers of the write routes by operation, in memory only. Each route holds `mutex`
// across its whole write, so that two requests of one operation never both write.
struct IdempotencyCache {
    std::mutex mutex;
    std::unordered_map<std::string, IdempotencyEntry> entries;

    // With `mutex` held: drops the entries 300 s old or older.
    void prune(common::MonotonicInstant now);
    // With `mutex` held: stores the entry, first dropping the oldest one when full.
    void insert(std::string key, IdempotencyEntry entry);
};

// A login the extension proposed, held only in memory until it is saved or dropped.
struct CredentialCandidate {
    std::string session_key;  // the session id at the time of the put
    common::MonotonicInstant put_at;
    // The save to run at the commit; gone (its texts wiped) once committed.
    std::optional<SaveRequest> save_request{};
    common::SecretString put_answer{};           // JSON text, without the password
    std::optional<std::string> commit_answer{};  // JSON text of the save answer
    common::Uuid owner_id{};
    common::Uuid tab_key{};
    std::int64_t expires_at_ms = 0;  // wall clock, Unix milliseconds
    common::Uuid operation_id{};
};

inline constexpr auto kCandidateLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kMaxCandidates = 20;

class PendingCandidates {
public:
    using Map = std::unordered_map<common::Uuid, CredentialCandidate>;

    // Removes every candidate.
    void clear();
    // Removes the candidates of another session and those `lifetime` old or older at `now`.
    void prune(std::string_view session_id, common::MonotonicInstant now);
    void put(const common::Uuid& id, CredentialCandidate candidate);
    std::size_t size() const;

    // Runs `body(map)` under the candidates' lock. `body` never takes the idempotency
    // cache's lock: where both are held (the clipboard route's session checks), the
    // cache's is taken first.
    template <class Body>
    decltype(auto) with_lock(Body&& body) {
        std::lock_guard lock(mutex_);
        return body(candidates_);
    }

private:
    mutable std::mutex mutex_;
    Map candidates_;
};

struct IpcState {
    std::shared_ptr<core::session::SessionHandle> session;
    // The application's lock sequence; callable from any thread.
    std::shared_ptr<const std::function<void()>> lock_callback;
    BearerToken token;
    RateLimiter rate_limiter;
    // Lower-case hyphenated UUID made at this server start.
    std::string instance_id;
    PendingCandidates candidates;
    IdempotencyCache idempotency_cache;
    // Where the clipboard route copies to; none: every copy fails.
    std::shared_ptr<ClipboardService> clipboard;
    // The security-update gate's two flags.
    std::shared_ptr<const UpdateRecoveryState> update_gate;
    // The calendar time of the extension's status and the candidates' expiry; the monotonic
    // time of the rate windows, the answers kept and the candidates' age.
    std::shared_ptr<const common::Clock> clock;
    std::filesystem::path data_dir;
    // Unix seconds of the last accepted token, read by the extension's status; may be none.
    std::shared_ptr<std::atomic<std::uint64_t>> last_seen;
    // Told of every item the bridge wrote, after the write (any thread), so that open
    // windows show it; none: nobody is told.
    std::shared_ptr<const std::function<void()>> vault_changed = nullptr;

    // "<instance id>:<generation>".
    std::string session_id(std::uint64_t generation) const;
};

}  // namespace corvane::desktop::bridge
