/*
 * Lets the interface steer the guard that holds back an exit while edits are unsaved. The commands
 * write flags into the shared LifecycleState: two of them first compare the calling window with
 * the main one, and the third approves the exit and asks the shell for it in one call.
 */
#include "desktop/commands/lifecycle.hpp"

#include "desktop/ipc/command.hpp"

namespace corvane::desktop::commands {

namespace {
constexpr std::string_view kMainWindow = "main";
}

void set_unsaved_editor(std::string_view window, LifecycleState& lifecycle, bool dirty) {
    if (window == kMainWindow) lifecycle.set_unsaved_editor(dirty);
}

std::expected<void, std::string> approve_app_restart(std::string_view window,
                                                     LifecycleState& lifecycle, bool approved) {
    if (window != kMainWindow) {
        return std::unexpected(std::string("Only the main window can approve restart"));
    }
    // A false value is stored too, so it withdraws an approval given earlier.
    lifecycle.set_exit_approved(approved);
    return {};
}

void confirm_app_exit(LifecycleState& lifecycle, Shell& shell) {
    // The approval must be in place before the exit is requested, or the guard could stop this
    // exit as well.
    lifecycle.set_exit_approved(true);
    shell.request_exit(0);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> lifecycle_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"approve_app_restart", Sync, false,
         sync_command<&approve_app_restart, CallingWindow, Inject<LifecycleState>,
                      Arg<"approved", bool>>},
        {"confirm_app_exit", Sync, false,
         sync_command<&confirm_app_exit, Inject<LifecycleState>, Inject<Shell>>},
        {"set_unsaved_editor", Sync, false,
         sync_command<&set_unsaved_editor, CallingWindow, Inject<LifecycleState>,
                      Arg<"dirty", bool>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
