// The sign-in command: signs the unlocked vault in to the cloud account at a server with
// the master password (core/account/cloud_session.hpp).
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login(Shell& shell, AppState& state,
                                                                std::string server_url,
                                                                common::SecretString password,
                                                                std::string device_name);

// Signs this device in again with its password alone (core::account::sign_in_again).
boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_sign_in_again(
    Shell& shell, AppState& state, common::SecretString password);

// Completes the sign-in parked for its second factor with the code the window asked for.
boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login_two_factor(
    Shell& shell, AppState& state, common::SecretString code);

// This family's rows of the command table.
std::span<const CommandRow> cloud_login_command_rows();

}  // namespace corvane::desktop::commands
