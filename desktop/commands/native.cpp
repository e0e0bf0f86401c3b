/*
 * Relabels the native menus through the shell when the interface changes its language, and passes
 * on what the biometric service in the application state says about its availability.
 */
#include "desktop/commands/native.hpp"

#include "desktop/ipc/command.hpp"
#include "desktop/os/biometric.hpp"

namespace corvane::desktop::commands {

std::expected<void, std::string> update_native_language(Shell& shell, std::string locale) {
    // Only the interface's own two codes: "zh-CN" or "EN" would be a caller's mistake.
    if (locale != "en" && locale != "zh") {
        return std::unexpected(std::string("Unsupported language"));
    }
    // After the check above the flag has one meaning: "zh" passes true and "en" passes false.
    // Without that check an unknown code would pass false and select English.
    return shell.relabel_native_menus(locale == "zh");
}

bool is_biometric_available(AppState& state) { return state.biometric()->is_available(); }

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> native_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"update_native_language", Sync, false,
         sync_command<&update_native_language, Inject<Shell>, Arg<"locale", std::string>>},
        {"is_biometric_available", Sync, false,
         sync_command<&is_biometric_available, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
