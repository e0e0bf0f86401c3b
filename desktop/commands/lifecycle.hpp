// The guarded-exit commands: the interface reports unsaved edits, approves a restart,
// and confirms an exit that the guard stopped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/ipc/command.hpp"
#include "desktop/state/lifecycle_state.hpp"

namespace corvane::desktop::commands {

// Only the main window holds the editor; other windows are ignored.
void set_unsaved_editor(std::string_view window, LifecycleState& lifecycle, bool dirty);
// Fails with the plain text "Only the main window can approve restart" elsewhere.
std::expected<void, std::string> approve_app_restart(std::string_view window,
                                                     LifecycleState& lifecycle, bool approved);
void confirm_app_exit(LifecycleState& lifecycle, Shell& shell);

inline constexpr CommandEntry kSetUnsavedEditor =
    sync_command<&set_unsaved_editor, CallingWindow, Inject<LifecycleState>, Arg<"dirty", bool>>;
inline constexpr CommandEntry kApproveAppRestart =
    sync_command<&approve_app_restart, CallingWindow, Inject<LifecycleState>,
                 Arg<"approved", bool>>;
inline constexpr CommandEntry kConfirmAppExit =
    sync_command<&confirm_app_exit, Inject<LifecycleState>, Inject<Shell>>;

}  // namespace corvane::desktop::commands
