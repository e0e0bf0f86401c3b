// The forgotten-password path: asking the service to mail a reset link, and the reset
// itself, which gives the account a whole new key hierarchy and replaces this device's
// vault by an empty one under it. A second factor, when the service asks for one, is a
// second step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/rest/endpoint_error.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::desktop::commands {

// A second factor asked for and not given parks the reset for this long.
inline constexpr std::chrono::seconds kPendingPasswordResetTtl{300};

// The e-mail goes out exactly as typed; the service answers alike whether or not an
// account has it.
boost::asio::awaitable<AppResult<void>> request_password_reset(AppState& state, std::string email);

// The reset request for a new key bundle, with the token exactly as received.
sync_protocol::PasswordResetRequest build_password_reset_request(
    const crypto::RegistrationBundle& bundle, std::string_view email,
    const common::SecretString& token, const std::optional<common::SecretString>& totp_code);
// The command's error for a reset request that failed.
AppError password_reset_failure(const core::rest::EndpointError& error, bool code_given);
// The answer's "key_generation": a signed 32-bit integer of at least 1; anything else
// (missing, of another type, out of range, zero or negative) is none.
std::optional<std::int32_t> reset_answer_key_generation(const common::json::Value& answer);

// A reset the service has committed: the new key bundle, the display text of its
// Secret Key, and the key generation of the answer (none when it gave no usable one).
struct CommittedReset {
    crypto::RegistrationBundle bundle;
    common::SecretString secret_key_display;
    std::optional<std::int32_t> key_generation;
};

// Everything up to and including the commit point: the account-file check, the new key
// bundle and the reset request. Until it succeeds nothing on this device has changed.
boost::asio::awaitable<AppResult<CommittedReset>> commit_password_reset(
    AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp_code);

// The whole reset: the commit, then under the backup lock the old account is stopped and
// moved aside, the new empty vault installed and signed in. After the commit every local
// failure still answers the new Secret Key, with "requires_reauth" when this device must
// sign in again.
boost::asio::awaitable<AppResult<RegisterResult>> reset_password_impl(
    Shell& shell, AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp_code);

boost::asio::awaitable<AppResult<RegisterResult>> reset_password(
    Shell& shell, AppState& state, common::SecretString token, std::string email,
    common::SecretString new_password, std::optional<common::SecretString> totp_code);
boost::asio::awaitable<AppResult<RegisterResult>> complete_password_reset_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery);
boost::asio::awaitable<void> cancel_pending_password_reset(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> password_reset_command_rows();

}  // namespace corvane::desktop::commands
