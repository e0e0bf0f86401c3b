// Signing an unlocked vault in to the cloud account with the master password: the
// authentication hash derived from it, the login request, its two possible answers (a
// session, or a demand for a second factor) and the hand-over of a session to the
// establishment. Also the registration request that the register command sends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "core/rest/sign_in.hpp"
#include "core/rest/transport.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "crypto/secret_key.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::desktop::commands {

// The Secret Key text for an e-mail: none when the keychain has no readable item, an
// error text when the stored value is not text.
using SecretKeySource =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

// The Secret Key source of the application: its keychain, and without a key there the one
// held for the unlocked session (typed while the keychain could not keep it).
SecretKeySource secret_key_source(AppState& state);

// A Secret Key in its display form: "invalid_input" with `invalid` before the parse
// error when it does not read.
AppResult<crypto::SecretKey> parse_secret_key(std::string_view text, std::string_view invalid);

// The Secret Key of `email` from `secret_keys`: "secret_key_not_found" with `not_found`
// when there is none, "internal" when the source fails, parsed as above.
AppResult<crypto::SecretKey> stored_secret_key(const SecretKeySource& secret_keys,
                                               std::string_view email, std::string_view not_found,
                                               std::string_view invalid);

// A second-factor demand: the pending token exactly as received.
using TwoFactorDemand = core::rest::PendingSignIn;

// The outcome of one login request.
using CloudLoginAttempt = core::rest::LoginOutcome;

// What the sign-in derives from the master password. Wiped when dropped.
struct CloudCredentials {
    std::string email;  // from the account file
    crypto::Key32 auth_hash;
    crypto::MasterKey master_key;
};

// The texts the two derivations give for their failures: the command's, and the
// silent sign-in's after an unlock (which only reach its log line).
struct CredentialMessages {
    std::string_view no_secret_key;       // no keychain item
    std::string_view invalid_secret_key;  // prefix of the parse error
    std::string_view kdf_failed;          // prefix of the derivation error
};
inline constexpr CredentialMessages kCloudLoginMessages{
    .no_secret_key = "SecretKey not found in Keychain",
    .invalid_secret_key = "Invalid SecretKey: ",
    .kdf_failed = "KDF failed: "};
inline constexpr CredentialMessages kSilentLoginMessages{
    .no_secret_key = "not in keychain",
    .invalid_secret_key = "invalid secret key: ",
    .kdf_failed = "KDF: "};

// Blocking (Argon2id and PBKDF2): the account file of `data_dir`, the Secret Key of its
// e-mail from `secret_keys`, the master key with the stored costs and the hash of it.
AppResult<CloudCredentials> derive_master_and_auth_hash(
    const std::filesystem::path& data_dir, std::string_view password,
    const SecretKeySource& secret_keys, const CredentialMessages& messages = kCloudLoginMessages);

// One login request; changes nothing locally. No answer, or a 5xx or other refusal,
// is "network_error"; a refusal of the credentials (401, 403) is "wrong_password"; a
// rate limit (429) is the service's "auth_request" code with its wait.
boost::asio::awaitable<AppResult<CloudLoginAttempt>> cloud_login_attempt(
    std::optional<std::string> device_name, core::rest::SharedTransport client,
    std::string base_url, std::string email, crypto::Key32 auth_hash);

// The sign-in of an unlocked vault: the login request, then the establishment. Derives
// nothing itself; callers derive the hash and master key on the blocking pool first.
// The base must be https, or http to this computer ("invalid_input" otherwise).
boost::asio::awaitable<AppResult<CloudLoginResult>> perform_cloud_login(
    Shell& shell, AppState& state, std::optional<std::string> device_name, std::string base_url,
    std::string email, crypto::Key32 auth_hash, crypto::MasterKey master_key);

// POST /auth/register. A duplicate is "invalid_input" "Email already registered: {}",
// no answer or another refusal "network_error".
boost::asio::awaitable<AppResult<void>> perform_cloud_register(core::rest::SharedTransport client,
                                                               std::string base_url,
                                                               std::string email,
                                                               sync_protocol::RegisterRequest body);

// The command: signs the unlocked vault in to the service at `server_url`.
boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login(Shell& shell, AppState& state,
                                                                std::string server_url,
                                                                common::SecretString password,
                                                                std::string device_name);

// This family's rows of the command table.
std::span<const CommandRow> cloud_login_command_rows();

}  // namespace corvane::desktop::commands
