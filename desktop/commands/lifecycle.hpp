// The guarded-exit commands: the interface reports unsaved edits, approves a restart,
// and confirms an exit that the guard stopped.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/lifecycle_state.hpp"

namespace corvane::desktop::commands {

// Only the main window holds the editor; other windows are ignored.
void set_unsaved_editor(std::string_view window, LifecycleState& lifecycle, bool dirty);
// Fails with the plain text "Only the main window can approve restart" elsewhere.
std::expected<void, std::string> approve_app_restart(std::string_view window,
                                                     LifecycleState& lifecycle, bool approved);
void confirm_app_exit(LifecycleState& lifecycle, Shell& shell);

// This family's rows of the command table.
std::span<const CommandRow> lifecycle_command_rows();

}  // namespace corvane::desktop::commands
