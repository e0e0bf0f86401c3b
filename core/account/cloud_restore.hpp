// The cloud session behind an unlock: after a password unlock, the silent sign-in with
// what the unlock derived; after a biometric unlock (which derives nothing), the stored
// session configured again and its tokens renewed.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/account/cloud_session.hpp"
#include "core/account/context.hpp"
#include "core/account/unlock.hpp"

namespace corvane::core::account {

enum class SilentSignIn {
    SignedIn,
    // A lock, another unlock or sign-in, or an establishment that had installed its
    // configuration and reported through its own events: nothing more to do.
    Overtaken,
    // The device goes offline; the failure is logged.
    Failed,
    // The account asks for a second factor: the sign-in is parked for the code.
    NeedsCode,
    // The service refused the unlock's password: the device must sign in again.
    Refused,
};

// The cloud session behind a password unlock: the session this device already holds
// (the refresh token kept in the vault), renewed; else (none, or refused) a sign-in of the
// unlocked vault to the built-in service with the unlock's master key, of which only the
// authentication hash is derived. `captured` is the context taken right after the unlock
// answered.
boost::asio::awaitable<SilentSignIn> sign_in_after_unlock(const AccountContext& context,
                                                          AccountHost& host,
                                                          boost::asio::thread_pool& pool,
                                                          UnlockedCredentials credentials,
                                                          CloudSessionContext captured);

// A stored session configured into the sync manager, still without an access token.
struct RestoredSession {
    std::string server_url;
    CloudSessionContext context;  // the one the configuration moved to
};

// From the vault settings (server, device, refresh token; all three or nothing), while the
// session is unlocked and the configuration is the one seen first.
std::optional<RestoredSession> configure_stored_session(const AccountContext& context);

// Trades the stored refresh token for new tokens. True once renewed (the caller starts the
// session's tasks); false when the session moved on meanwhile or the service refused, in
// which case the configuration is cleared.
boost::asio::awaitable<bool> renew_restored_session(const AccountContext& context,
                                                    boost::asio::thread_pool& pool,
                                                    const RestoredSession& restored);

}  // namespace corvane::core::account
