#include "desktop/commands/native.hpp"
#include "desktop/os/biometric.hpp"

namespace corvane::desktop::commands {

std::expected<void, std::string> update_native_language(Shell& shell, std::string locale) {
    // Only the interface's own two codes: "zh-CN" or "EN" would be a caller's mistake.
    if (locale != "en" && locale != "zh") {
        return std::unexpected(std::string("Unsupported language"));
    }
    return shell.relabel_native_menus(locale == "zh");
}

bool is_biometric_available(AppState& state) { return state.biometric()->is_available(); }

}  // namespace corvane::desktop::commands
