#include "core/account/cloud_restore.hpp"

#include <utility>

#include "common/log.hpp"
#include "core/rest/api_base.hpp"
#include "core/sync/sync_cycle.hpp"
#include "crypto/kdf.hpp"
#include "storage/database.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::core::account {
namespace {

struct StoredSession {
    std::string server_url;
    std::string device_id;
    common::SecretString refresh_token;
};

// The three settings under one hold of the lock; none when any is missing or empty.
std::optional<StoredSession> stored_session(session::SessionHandle& session) {
    auto read =
        session.with_db([](storage::Database& db) -> CoreResult<std::optional<StoredSession>> {
            std::optional<std::string> values[3];
            const std::string_view keys[] = {kCloudServerUrlKey, kCloudDeviceIdKey,
                                             kCloudRefreshTokenKey};
            for (std::size_t i = 0; i < 3; ++i) {
                auto value = db.get_setting(keys[i]);
                if (!value) return std::unexpected(CoreError(value.error()));
                if (!*value || (*value)->empty()) return std::nullopt;
                values[i] = std::move(**value);
            }
            StoredSession stored{.server_url = std::move(*values[0]),
                                 .device_id = std::move(*values[1]),
                                 .refresh_token = common::SecretString(*values[2])};
            common::secure_wipe(values[2]->data(), values[2]->size());
            return stored;
        });
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace

namespace {

enum class Resumed { Yes, NoSession, Refused, Unreachable, Overtaken };

// The session this device already holds, from the vault settings: its refresh token
// renewed, its tasks started and one sync run. A service that refuses the token leaves
// nothing configured; one that does not answer leaves the configuration in place, for the
// periodic sync to renew once it answers.
boost::asio::awaitable<Resumed> resume_stored_session(const AccountContext& context,
                                                      AccountHost& host,
                                                      boost::asio::thread_pool& pool) {
    auto& sync = *context.sync;
    // Without the sharing keys in the session (an account file from before they were kept
    // there) only a sign-in brings them.
    if (!context.session->get_v1_keys()) co_return Resumed::NoSession;
    auto restored = configure_stored_session(context);
    if (!restored) co_return Resumed::NoSession;
    auto tokens = co_await sync::refresh_tokens(sync, pool);
    if (!restored->context.is_current(*context.session, sync)) co_return Resumed::Overtaken;
    if (!tokens) {
        if (tokens.error().kind() != CoreError::Kind::AuthExpired) {
            common::log_warn("Cloud session not renewed, the service did not answer: " +
                             common::log_escape(tokens.error().message()));
            host.start_cloud_session(restored->server_url);
            co_return Resumed::Unreachable;
        }
        common::log_warn("Stored cloud session refused: " +
                         common::log_escape(tokens.error().message()));
        sync.clear();
        co_return Resumed::Refused;
    }
    // A failed write only leaves the next start with the previous token.
    (void)sync.store_refresh_token(tokens->refresh_token.view());
    common::log_info("Cloud session resumed after unlock");
    host.start_cloud_session(restored->server_url);
    auto first = co_await sync::sync(sync, pool);
    if (!restored->context.is_current(*context.session, sync)) co_return Resumed::Overtaken;
    if (!first && !host.first_sync_refused(first.error()))
        common::log_warn("Sync after resuming failed: " +
                         common::log_escape(first.error().message()));
    host.sync_state_changed();
    co_return Resumed::Yes;
}

}  // namespace

boost::asio::awaitable<SilentSignIn> sign_in_after_unlock(const AccountContext& context,
                                                          AccountHost& host,
                                                          boost::asio::thread_pool& pool,
                                                          UnlockedCredentials credentials,
                                                          CloudSessionContext captured) {
    const auto& session = *context.session;
    const auto& sync = *context.sync;
    // A sign-in would make this computer another device and, with a second factor, need
    // a code: the session it already holds goes on instead.
    switch (co_await resume_stored_session(context, host, pool)) {
        case Resumed::Yes:
            co_return SilentSignIn::SignedIn;
        case Resumed::Overtaken:
            co_return SilentSignIn::Overtaken;
        case Resumed::Unreachable:
            co_return SilentSignIn::Failed;
        case Resumed::NoSession:
        case Resumed::Refused:
            break;
    }
    if (!captured.is_current(session, sync)) {
        // Only the refused resume's own clear moved the configuration on.
        const auto snapshot = session.session_snapshot();
        if (!snapshot.unlocked || snapshot.generation != captured.session_generation)
            co_return SilentSignIn::Overtaken;
        captured = CloudSessionContext::capture(snapshot, sync);
    }
    // The hash only: the master key is the one the unlock derived.
    auto auth_hash =
        co_await on_pool(pool, [&] { return crypto::derive_auth_hash(credentials.master_key); });
    if (!captured.is_current(session, sync)) co_return SilentSignIn::Overtaken;
    auto signed_in = co_await sign_in(context, host, pool, std::nullopt, rest::builtin_api_base(),
                                      std::move(credentials.email), std::move(auth_hash),
                                      std::move(credentials.master_key));
    if (signed_in) {
        common::log_info("Cloud session established after unlock (v1 keys loaded into session)");
        co_return SilentSignIn::SignedIn;
    }
    // A moved context means a lock, another unlock or sign-in, or an establishment that
    // had installed its configuration and reported through its own events.
    if (!captured.is_current(session, sync)) co_return SilentSignIn::Overtaken;
    common::log_warn("Auto cloud login after unlock failed: " +
                     common::log_escape(signed_in.error().message()));
    switch (signed_in.error().kind()) {
        case CoreError::Kind::TwoFactorRequired:
            co_return SilentSignIn::NeedsCode;
        case CoreError::Kind::WrongPassword:
            co_return SilentSignIn::Refused;
        default:
            co_return SilentSignIn::Failed;
    }
}

std::optional<RestoredSession> configure_stored_session(const AccountContext& context) {
    auto& sync = *context.sync;
    const auto snapshot = context.session->session_snapshot();
    if (!snapshot.unlocked) return std::nullopt;
    const auto captured = CloudSessionContext::capture(snapshot, sync);
    auto stored = stored_session(*context.session);
    if (!stored) return std::nullopt;
    common::log_info("Restoring cloud sync to " + stored->server_url);
    std::string server_url = stored->server_url;
    if (!sync.configure_if_current({.server_url = std::move(stored->server_url),
                                    .access_token = common::SecretString(),
                                    .refresh_token = std::move(stored->refresh_token),
                                    .device_id = std::move(stored->device_id)},
                                   captured.config_version, captured.session_generation)) {
        return std::nullopt;
    }
    return RestoredSession{.server_url = std::move(server_url), .context = captured.configured()};
}

boost::asio::awaitable<bool> renew_restored_session(const AccountContext& context,
                                                    boost::asio::thread_pool& pool,
                                                    const RestoredSession& restored) {
    auto& sync = *context.sync;
    auto tokens = co_await sync::refresh_tokens(sync, pool);
    if (!restored.context.is_current(*context.session, sync)) co_return false;
    if (!tokens) {
        common::log_warn("Cloud sync restore failed (token expired?): " +
                         common::log_escape(tokens.error().message()));
        sync.clear();
        co_return false;
    }
    common::log_info("Cloud sync restored, token refreshed");
    // A failed write only leaves the next start without the new token: it signs in again.
    (void)sync.store_refresh_token(tokens->refresh_token.view());
    co_return true;
}

}  // namespace corvane::core::account
