// The sync cycle: pull every change the service has since the stored revision,
// merge stored conflicts automatically, push the queued local changes and changed
// folders, and the token refresh behind them. `sync` and `pull` hold the manager's
// sync mutex for their whole run, capture the configuration generation at their
// start, rerun once after a successful token refresh, and record their outcome with
// finish_operation. Requests and database work run on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/sync/sync_manager.hpp"

namespace corvane::core::sync {

struct PullResult {
    std::uint64_t items_received = 0;  // every item of every page
    std::uint64_t folders_received = 0;
    std::int64_t revision = 0;  // "current_revision" of the last page

    bool operator==(const PullResult&) const = default;
};

struct SyncResult {
    std::uint64_t items_pushed = 0;  // accepted ids over both pushes
    std::uint64_t conflicts = 0;     // conflicts stored after the cycle
    PullResult pull;
    std::uint64_t auto_merged = 0;  // both automatic merges together

    bool operator==(const SyncResult&) const = default;
};

struct TokenPair {
    common::SecretString access_token;
    common::SecretString refresh_token;
};

// One full cycle. Sets the last sync time when it succeeded with no conflict, no
// pending change and the configuration it started with.
boost::asio::awaitable<CoreResult<SyncResult>> sync(SyncManager& manager,
                                                    boost::asio::thread_pool& pool);
// The pull half alone (for a notification); never sets the last sync time.
boost::asio::awaitable<CoreResult<PullResult>> pull(SyncManager& manager,
                                                    boost::asio::thread_pool& pool);
// Trades the stored refresh token for a new pair; a refresh that waited behind
// another answers that one's tokens without a request. Does not take the sync mutex.
boost::asio::awaitable<CoreResult<TokenPair>> refresh_tokens(SyncManager& manager,
                                                             boost::asio::thread_pool& pool);

// The halves of the cycle, for the cycle itself and its tests: each checks the
// captured generation at its start, after every answer and before every write.
boost::asio::awaitable<CoreResult<PullResult>> pull_inner(SyncManager& manager,
                                                          boost::asio::thread_pool& pool,
                                                          std::uint64_t generation);
// (ids accepted, conflicts reported by the service).
boost::asio::awaitable<CoreResult<std::pair<std::size_t, std::size_t>>> push_inner(
    SyncManager& manager, boost::asio::thread_pool& pool, std::uint64_t generation);

inline constexpr std::string_view kCursorDidNotAdvance = "Sync pagination cursor did not advance";

}  // namespace corvane::core::sync
