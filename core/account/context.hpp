// What every account protocol runs over: the account's data folder and its store, the
// vault session, the transport of the account requests, the sync manager (the cloud
// configuration), the Secret Key source and the program around the protocol. The
// protocols are free functions over this context; blocking steps (key derivation, the
// blocking requests, database and file work) run on the pool they are given.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/secret.hpp"
#include "core/account/account_store.hpp"
#include "core/account/pending_sign_in.hpp"
#include "core/account/secret_keys.hpp"
#include "core/core_error.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/master_key.hpp"
#include "crypto/secret_key.hpp"

namespace corvane::common::async {
class AsyncMutex;
}
namespace corvane::core::rest {
class Transport;
}
namespace corvane::core::session {
class SessionHandle;
}
namespace corvane::core::sync {
class SyncManager;
}

namespace corvane::core::account {

class PasswordChangeGuard;

// The program around a protocol: what it stops, starts and tells its windows. Called on
// the protocol's own task; none of them waits for anything.
class AccountHost {
public:
    virtual ~AccountHost() = default;
    // Everything of the device's current account stops: ceremonies, the notification
    // client, the sync configuration and the session (the full lock sequence).
    virtual void stop_current_account() = 0;
    // The vault's index was rebuilt with the account's keys.
    virtual void key_material_ready() = 0;
    // The notification client, its listener and the periodic sync of a new cloud session.
    virtual void start_cloud_session(std::string_view server_url) = 0;
    // A failure of the first sync that ends the sign-in (the service no longer accepts
    // this device's session or key generation): handled and true; false for any other.
    virtual bool first_sync_refused(const CoreError& error) = 0;
    // The sync state may have changed.
    virtual void sync_state_changed() = 0;
    // The service no longer accepts this device's session (the master password changed):
    // the notification client stops, the configuration goes, the vault settings forget the
    // refresh token and the re-authentication mark is recorded.
    virtual void cloud_reauth_required() = 0;
    // The same end of this device's session, with its new one already waiting for the
    // second factor (parked in the context): nothing is marked, so that a lock before the
    // code is given leaves the next unlock's sign-in asking for the code again.
    virtual void cloud_session_replaced() = 0;
    // A sign-in waits for its second factor (parked in the context): the windows ask for
    // the code.
    virtual void second_factor_needed() {}
};

// The master-key derivation every protocol runs (Argon2id); tests count it.
using MasterKeyDerivation = std::function<crypto::CryptoResult<crypto::MasterKey>(
    std::string_view password, const crypto::SecretKey& secret_key, std::string_view email,
    const crypto::KdfParams& params)>;

MasterKeyDerivation default_master_key_derivation();

struct AccountContext {
    std::filesystem::path data_dir;
    std::shared_ptr<session::SessionHandle> session;
    // The account requests' own transport; the sync engine has its own.
    std::shared_ptr<rest::Transport> transport;
    std::shared_ptr<sync::SyncManager> sync;
    std::shared_ptr<SecretKeySource> secret_keys;
    // Held by whoever replaces or rekeys the vault files (backups, restores, resets, the
    // password change), so that two never overlap.
    std::shared_ptr<common::async::AsyncMutex> backup_lock;
    // One master password change at a time, and the test hook of its local steps.
    std::shared_ptr<PasswordChangeGuard> password_change;
    MasterKeyDerivation derive_master_key = default_master_key_derivation();
    // The sign-in waiting for its second factor (the window asks for the code).
    std::shared_ptr<PendingCloudSignIn> pending_sign_in = std::make_shared<PendingCloudSignIn>();

    AccountStore store() const { return AccountStore(data_dir); }
};

// Runs `work` on `pool`. A throw is a task that did not complete: work that answers a
// CoreResult answers other "Task join: {what}" then; other work throws a runtime_error
// with that text to the awaiting task.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_pool(boost::asio::thread_pool& pool,
                                                            Work work);

namespace detail {
template <class R>
inline constexpr bool kAnswersCoreError = false;
template <class T>
inline constexpr bool kAnswersCoreError<std::expected<T, CoreError>> = true;
}  // namespace detail

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_pool(boost::asio::thread_pool& pool,
                                                            Work work) {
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
    co_return co_await common::async::run_blocking(pool, std::move(guarded));
}

}  // namespace corvane::core::account
