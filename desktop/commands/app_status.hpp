// The shell's two status commands, the interface's first calls when a window loads.
#pragma once

#include <optional>
#include <string>

#include "desktop/ipc/command.hpp"
#include "desktop/state/app_state.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop::commands {

// "first_run", "locked" or "unlocked"; never fails.
runtime::AppStatus get_app_status(AppState& state);
// The e-mail of the account stored on this device, or null; never fails.
std::optional<std::string> get_account_email(AppState& state);

inline constexpr CommandEntry kGetAppStatus = sync_command<&get_app_status, Inject<AppState>>;
inline constexpr CommandEntry kGetAccountEmail = sync_command<&get_account_email, Inject<AppState>>;

}  // namespace corvane::desktop::commands
