// The e-mail verification commands: ask the cloud service to send the verification mail
// again for the signed-in account, and submit the code the user typed. Neither changes
// anything on the device.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// Needs the cloud configuration ("Cloud sync not configured" without one); the access
// token is sent as it is, never refreshed here.
boost::asio::awaitable<AppResult<void>> resend_verification_email(AppState& state);
// Needs only "account.json": its e-mail and the code (exactly as typed) go to the built-in
// API base, whatever server a configured account uses.
boost::asio::awaitable<AppResult<void>> verify_email(AppState& state, std::string code);

// This family's rows of the command table.
std::span<const CommandRow> email_verification_command_rows();

}  // namespace corvane::desktop::commands
