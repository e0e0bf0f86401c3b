#include "desktop/commands/lifecycle.hpp"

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
    lifecycle.set_exit_approved(approved);
    return {};
}

void confirm_app_exit(LifecycleState& lifecycle, Shell& shell) {
    lifecycle.set_exit_approved(true);
    shell.request_exit(0);
}

}  // namespace corvane::desktop::commands
