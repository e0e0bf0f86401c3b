// Signing an unlocked vault in to the cloud account and turning a login answer into a
// working cloud session: the login request and its two answers (a session, or a demand
// for a second factor); the account's vault and sharing keys unwrapped with the master
// key into the vault session and sealed into the account file; the cloud configuration
// installed in the sync manager and the vault settings; the re-authentication mark
// cleared; the session's tasks started and one first sync run before the sign-in answers.
//
// Every step after a wait checks the context captured before the login request, so that
// a lock, another unlock or another sign-in in the meantime ends this one with
// "session_locked" instead of installing a configuration into a session it did not start
// in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json/value.hpp"
#include "core/account/context.hpp"
#include "core/account/credentials.hpp"
#include "core/core_error.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/sign_in.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::core::account {

class SafetySnapshot;

// The vault settings of a cloud session: what a restore after a biometric unlock reads.
inline constexpr std::string_view kCloudServerUrlKey = "cloud_server_url";
inline constexpr std::string_view kCloudDeviceIdKey = "cloud_device_id";
inline constexpr std::string_view kCloudRefreshTokenKey = "cloud_refresh_token";
inline constexpr std::string_view kCloudNeedsReauthKey = "cloud_needs_reauth";

inline constexpr std::string_view kSessionChanged = "Vault or cloud session changed";
inline constexpr std::string_view kVaultSessionChanged = "Vault session changed";
inline constexpr std::string_view kTwoFactorRequired = "Two-factor verification required";
inline constexpr std::string_view kNoSignInWaiting = "No sign-in is waiting for a code";

// The vault session generation and the cloud configuration version when a sign-in
// started. A plain value: copied, never shared.
struct CloudSessionContext {
    std::uint64_t session_generation = 0;
    std::uint64_t config_version = 0;

    // From a snapshot already taken and the configuration version now.
    static CloudSessionContext capture(const session::SessionSnapshot& snapshot,
                                       const sync::SyncManager& sync);

    // Same generation, unlocked, same configuration version.
    bool is_current(const session::SessionHandle& session, const sync::SyncManager& sync) const;
    // "session_locked" "Vault or cloud session changed" unless is_current.
    CoreResult<void> ensure_current(const session::SessionHandle& session,
                                    const sync::SyncManager& sync) const;
    // This context once its own configure_if_current succeeded, which moves the
    // configuration version by one.
    CloudSessionContext configured() const {
        return {.session_generation = session_generation, .config_version = config_version + 1};
    }
};

// A completed sign-in.
struct SignedIn {
    std::string device_id;   // lower-case hyphenated UUID text
    std::string server_url;  // the base the sign-in used
};

// What the interface would call the error: a lock or a change of session, a network
// failure.
bool is_session_locked(const CoreError& error);
bool is_network_failure(const CoreError& error);

// Writes (flag set) or removes the marker ".cloud_needs_reauth". A failure is logged as a
// warning and otherwise ignored: the marker only hastens the next sign-in prompt.
void set_cloud_reauth(const AccountContext& context, bool needed);
// The same with the reason the marker carries (AccountStore::set_cloud_reauth_reason).
void set_cloud_reauth_reason(const AccountContext& context, std::string_view reason);

// A second-factor or rate-limit refusal of the service ("auth/two_factor_...",
// "auth/unavailable", "rate_limit/exceeded") as auth_request; none for any other body.
std::optional<CoreError> factor_request_error(const common::json::Value& body);

// A demand for a second factor: the pending token exactly as received.
using TwoFactorDemand = rest::PendingSignIn;

// One login request; changes nothing locally. No answer, or a 5xx or other refusal, is
// network_failure; a refusal of the credentials (401, 403) is wrong_password; a rate limit
// (429) is the service's auth_request code with its wait. The hash is a credential: the
// base must be https, or http to this computer (invalid_argument "Invalid server URL: {}").
boost::asio::awaitable<CoreResult<rest::LoginOutcome>> login_attempt(
    const AccountContext& context, boost::asio::thread_pool& pool,
    std::optional<std::string> device_name, std::string base_url, std::string email,
    crypto::Key32 auth_hash);

// POST /auth/register. A duplicate is invalid_argument with the service's text, no answer or
// another refusal network_failure.
boost::asio::awaitable<CoreResult<void>> register_with_service(const AccountContext& context,
                                                               boost::asio::thread_pool& pool,
                                                               std::string base_url,
                                                               std::string email,
                                                               sync_protocol::RegisterRequest body);

// Opens the vault key and both sharing secret keys with the master key, checks their
// lengths and that each secret key yields its public key, and installs them with the
// answer's generation. key_material_invalid otherwise; nothing is installed then.
CoreResult<void> unwrap_v1_keys_into_session(session::SessionHandle& session,
                                             const crypto::MasterKey& master_key,
                                             const sync_protocol::LoginResponse& response);

// The whole establishment, first sync included, in the caller's task.
boost::asio::awaitable<CoreResult<SignedIn>> establish_cloud_session(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    sync_protocol::LoginResponse response, std::string server_url, crypto::MasterKey master_key,
    CloudSessionContext captured);

// The sign-in of an unlocked vault with what was already derived: the login request, then
// the establishment. Derives nothing itself but the request's hex form. A demand for a
// second factor parks the sign-in in the context (two_factor_required).
boost::asio::awaitable<CoreResult<SignedIn>> sign_in(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::optional<std::string> device_name, std::string base_url, std::string email,
    crypto::Key32 auth_hash, crypto::MasterKey master_key);

// The sign-in parked by a second-factor demand (in `sign_in` or `sign_in_with_password`),
// completed with the code typed: the verification, then (for a password this vault does
// not open with) the vault's taking it over with `snapshot`, then the establishment. An
// expired pending token is renewed once with the parked proof. A wrong or reused code
// leaves the sign-in parked for another try; not_found kNoSignInWaiting when nothing is
// parked, session_locked when the vault session it belongs to is gone.
boost::asio::awaitable<CoreResult<SignedIn>> complete_two_factor_sign_in(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    common::SecretString code, const SafetySnapshot& snapshot);

// The sign-in command: derives from the password typed, with the account's costs as the
// service states them (POST /auth/prelogin; without an acceptable answer the stored costs,
// then those a password change elsewhere sets from them) and the Secret Key of the account
// file's e-mail, then signs in to `server_url`. A password the vault does not open with
// (changed on another device) that the service takes becomes this vault's too: re-keyed,
// crash-safe, under the safety snapshot `snapshot`, before the establishment.
boost::asio::awaitable<CoreResult<SignedIn>> sign_in_with_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string server_url, common::SecretString password, std::optional<std::string> device_name,
    const SafetySnapshot& snapshot);

// The sign-in again of a device asked to re-authenticate: as above, to the service of the
// vault's cloud session (the built-in one when it has none), the Secret Key from its
// source, no new device name.
boost::asio::awaitable<CoreResult<SignedIn>> sign_in_again(const AccountContext& context,
                                                           AccountHost& host,
                                                           boost::asio::thread_pool& pool,
                                                           common::SecretString password,
                                                           const SafetySnapshot& snapshot);

}  // namespace corvane::core::account
