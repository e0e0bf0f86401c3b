// What one attachment operation works with: the session for the keys, the transport,
// the blocking pool its requests and file work run on, and the server URL and access
// token copied from the sync manager when it starts, so that a configuration replaced
// meanwhile is never mixed into it.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/keys.hpp"

namespace corvane::core::attachments {

inline constexpr std::string_view kNotConfigured = "Cloud sync not configured";
inline constexpr std::string_view kNeedsV1Keys =
    "Attachments require cloud sync + v1 key hierarchy";
inline constexpr std::string_view kVaultLocked = "Vault is locked";
inline constexpr std::string_view kSessionChanged = "Attachment download session changed";

// The server URL and access token one operation uses from its start to its end.
struct CloudCopy {
    std::string server_url;
    common::SecretString token;
};

struct Context {
    session::SessionHandle& session;
    sync::SyncManager& sync;
    const rest::Transport& transport;
    boost::asio::thread_pool& pool;
    CloudCopy cloud;
};

// The context of one operation with the configuration as it is now, or other
// "Cloud sync not configured".
CoreResult<Context> connect(session::SessionHandle& session, sync::SyncManager& sync,
                            const rest::Transport& transport, boost::asio::thread_pool& pool);

// The vault key from the session's v1 key material, or invalid_input "Attachments
// require cloud sync + v1 key hierarchy".
CoreResult<crypto::VaultKey> require_vault_key(const session::SessionHandle& session);

// Session generation and configuration version at the start of an open: both the
// same, with the vault still unlocked, is the same download.
struct DownloadBinding {
    std::uint64_t generation = 0;
    std::uint64_t config_version = 0;

    bool holds(const Context& context) const;
    // session_locked "Attachment download session changed" unless it holds.
    CoreResult<void> check(const Context& context) const;
};

// The binding of an open starting now, or session_locked "Vault is locked".
CoreResult<DownloadBinding> bind_download(const session::SessionHandle& session,
                                          const sync::SyncManager& sync);

namespace detail {
template <class R>
inline constexpr bool kAnswersCoreError = false;
template <class T>
inline constexpr bool kAnswersCoreError<std::expected<T, CoreError>> = true;
}  // namespace detail

// `work` on the context's blocking pool. A throw from `work` is a task that did not
// complete: work that answers a CoreResult answers other "Task join: {what}"; any other
// work throws a std::runtime_error with that text to the awaiting coroutine.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_pool(const Context& context, Work work) {
    using Result = std::invoke_result_t<Work&>;
    auto guarded = [fn = std::move(work)]() mutable -> Result {
        try {
            return fn();
        } catch (const std::exception& error) {
            std::string text = std::string("Task join: ") + error.what();
            if constexpr (detail::kAnswersCoreError<Result>) {
                return Result(std::unexpect, CoreError::other(std::move(text)));
            } else {
                throw std::runtime_error(std::move(text));
            }
        }
    };
    co_return co_await common::async::run_blocking(context.pool, std::move(guarded));
}

}  // namespace corvane::core::attachments
