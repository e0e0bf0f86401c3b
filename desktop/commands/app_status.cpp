/*
 * Answers two synchronous status queries straight from the runtime object held in the state and
 * lists both as command rows.
 */
#include "desktop/commands/app_status.hpp"

#include "desktop/ipc/command.hpp"

namespace corvane::desktop::commands {

runtime::AppStatus get_app_status(AppState& state) { return state.runtime()->stored_app_status(); }

std::optional<std::string> get_account_email(AppState& state) {
    return state.runtime()->account_email();
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> app_status_command_rows() {
    using enum CommandKind;
    // Static storage, so the span returned below stays valid after the call and can be kept by the
    // caller.
    static constexpr CommandRow kRows[] = {
        {"get_account_email", Sync, false, sync_command<&get_account_email, Inject<AppState>>},
        {"get_app_status", Sync, false, sync_command<&get_app_status, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
