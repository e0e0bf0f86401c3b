// The forgotten-password commands (core/account/password_reset.hpp): asking the service
// to mail a reset link, and the reset itself, parked when it waits for its second factor.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop::commands {

// A second factor asked for and not given parks the reset for this long.
inline constexpr std::chrono::seconds kPendingPasswordResetTtl{300};

// The e-mail goes out exactly as typed; the service answers alike whether or not an
// account has it.
boost::asio::awaitable<AppResult<void>> request_password_reset(AppState& state, std::string email);

boost::asio::awaitable<AppResult<RegisterResult>> reset_password(
    Shell& shell, AppState& state, common::SecretString token, std::string email,
    common::SecretString new_password, std::optional<common::SecretString> totp_code);
boost::asio::awaitable<AppResult<RegisterResult>> complete_password_reset_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery);
boost::asio::awaitable<void> cancel_pending_password_reset(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> password_reset_command_rows();

}  // namespace corvane::desktop::commands
