// The second factor of the cloud account: its status, the set-up and its confirmation,
// turning it off, new recovery codes, replacing the authenticator, the relay of a pending
// sign-in's code (core/account/account_security.hpp), and saving the recovery codes to a
// file. The service holds the second factor; these commands keep nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<sync_protocol::TwoFactorStatusResponse>> two_factor_status(
    AppState& state);
boost::asio::awaitable<AppResult<sync_protocol::TwoFactorSetupResponse>> two_factor_setup(
    AppState& state);
// The recovery codes the service issued are answered whatever happened to the session
// meanwhile: codes the service holds must reach the user.
boost::asio::awaitable<AppResult<sync_protocol::TwoFactorConfirmResponse>> two_factor_confirm(
    AppState& state, common::SecretString code);
boost::asio::awaitable<AppResult<void>> two_factor_disable(AppState& state,
                                                           common::SecretString password);
boost::asio::awaitable<AppResult<sync_protocol::TwoFactorConfirmResponse>> two_factor_regenerate(
    AppState& state, common::SecretString password);

boost::asio::awaitable<AppResult<sync_protocol::TwoFactorRotationResponse>>
two_factor_start_rotation(AppState& state, common::SecretString password,
                          common::SecretString code);
boost::asio::awaitable<AppResult<sync_protocol::TwoFactorStatusResponse>>
two_factor_confirm_rotation(AppState& state, std::string rotation_id, common::SecretString code);
boost::asio::awaitable<AppResult<void>> two_factor_cancel_rotation(AppState& state,
                                                                   std::string rotation_id);

// A plain relay to `server_url`: no session, no token, nothing stored.
boost::asio::awaitable<AppResult<sync_protocol::LoginResponse>> two_factor_verify(
    AppState& state, std::string server_url, common::SecretString pending_token,
    common::SecretString code_or_recovery, std::optional<std::string> device_name);

// Exactly ten codes of ten base32 characters, written under a short header to `path`,
// owner-only and never half-written.
AppResult<void> two_factor_export(AppState& state, std::string path,
                                  std::vector<common::SecretString> recovery_codes);

// This family's rows of the command table.
std::span<const CommandRow> two_factor_command_rows();

}  // namespace corvane::desktop::commands
