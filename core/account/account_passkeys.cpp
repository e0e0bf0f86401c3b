/*
 * Sends the account's passkey requests to the service from coroutines, with the password hashing
 * and the requests run on the caller's thread pool. Registering and revoking first turn the
 * password into its authentication hash, then ask still_current, and only then build and send a
 * body with the hash and the second factor. Finishing carries the ceremony id and the
 * authenticator's credential, and abandoning carries the id alone. Server address and token come
 * from the SyncConfig the caller passes.
 */
#include "core/account/account_passkeys.hpp"

#include <utility>

#include "common/log.hpp"
#include "core/account/credentials.hpp"
#include "core/rest/account_passkeys.hpp"
#include "core/rest/transport.hpp"

namespace corvane::core::account {
namespace {

namespace sp = sync_protocol;

// The hash of the password, the password wiped as soon as it is derived.
boost::asio::awaitable<CoreResult<common::SecretString>> proof_of(const AccountContext& context,
                                                                  boost::asio::thread_pool& pool,
                                                                  common::SecretString& password) {
    // Capturing by reference works because the password is a parameter in the awaiting coroutine's
    // frame, which stays alive until this one ends. The clear also runs when the derivation
    // answers an error.
    auto derive = [&context, &password] {
        auto hash = auth_hash_hex(context, password.view());
        password.clear();
        return hash;
    };
    co_return co_await on_pool(pool, std::move(derive));
}

}  // namespace

// context, config and still_current are references held across suspensions, so the caller must
// keep them alive until the coroutine ends.
boost::asio::awaitable<CoreResult<sp::Ceremony>> start_passkey_registration(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::SecretString password, common::SecretString code, std::string name,
    const StillCurrent& still_current) {
    auto hash = co_await proof_of(context, pool, password);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    // The session can change while the hash is derived. Asking before the body exists means
    // neither hash nor code is sent for a session that is gone.
    if (auto same = still_current(); !same) co_return std::unexpected(std::move(same.error()));
    // The body (the hash and the code) is wiped when this returns, before the ceremony.
    const sp::PasskeyRegisterStartRequest body{.auth_hash = std::move(*hash),
                                               .code_or_recovery = std::move(code),
                                               .name = std::move(name)};
    // still_current is not asked after this await, so the caller checks again before it acts on
    // the ceremony.
    co_return co_await on_pool(pool, [&] {
        return rest::start_passkey_registration(*context.transport, config.server_url,
                                                config.access_token.view(), body);
    });
}

boost::asio::awaitable<CoreResult<void>> finish_passkey_registration(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::Uuid ceremony_id, common::json::Value credential) {
    const sp::PasskeyRegisterFinishRequest body{.ceremony_id = ceremony_id,
                                                .credential = std::move(credential)};
    co_return co_await on_pool(pool, [&] {
        return rest::finish_passkey_registration(*context.transport, config.server_url,
                                                 config.access_token.view(), body);
    });
}

boost::asio::awaitable<void> abandon_passkey_registration(const AccountContext& context,
                                                          boost::asio::thread_pool& pool,
                                                          const sync::SyncConfig& config,
                                                          common::Uuid ceremony_id) {
    auto abandoned = co_await on_pool(pool, [&] {
        return rest::abandon_passkey_registration(*context.transport, config.server_url,
                                                  config.access_token.view(), ceremony_id);
    });
    // The coroutine answers nothing, so a caller cleaning up after a failed registration keeps its
    // first error.
    if (!abandoned)
        common::log_warn("Abandoning a passkey registration failed: " +
                         common::log_escape(abandoned.error().text()));
}

boost::asio::awaitable<CoreResult<void>> revoke_account_passkey(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::Uuid passkey_id, common::SecretString password, common::SecretString code,
    const StillCurrent& still_current) {
    // A failed derivation or check ends the command before the service is asked, which leaves the
    // passkey as it was.
    auto hash = co_await proof_of(context, pool, password);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    if (auto same = still_current(); !same) co_return std::unexpected(std::move(same.error()));
    const sp::PasskeyRevokeRequest body{.auth_hash = std::move(*hash),
                                        .code_or_recovery = std::move(code)};
    co_return co_await on_pool(pool, [&] {
        return rest::revoke_account_passkey(*context.transport, config.server_url,
                                            config.access_token.view(), passkey_id, body);
    });
}

}  // namespace corvane::core::account
