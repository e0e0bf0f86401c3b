// The native side's own commands: the language of the native menus and whether this
// machine offers biometric unlock.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// "en" or "zh" exactly; anything else is "Unsupported language" and changes nothing.
std::expected<void, std::string> update_native_language(Shell& shell, std::string locale);

// Never on this platform (no keychain item there is bound to a fingerprint check).
bool is_biometric_available(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> native_command_rows();

}  // namespace corvane::desktop::commands
