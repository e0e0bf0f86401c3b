// The shell's two status commands, the interface's first calls when a window loads.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop::commands {

// "first_run", "locked" or "unlocked"; never fails.
runtime::AppStatus get_app_status(AppState& state);
// The e-mail of the account stored on this device, or null; never fails.
std::optional<std::string> get_account_email(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> app_status_command_rows();

}  // namespace corvane::desktop::commands
