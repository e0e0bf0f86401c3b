// The window commands: the settings window, opened at a section or brought to the front.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop::commands {

// The settings page's sections, exactly as its URL and the "settings-navigate" event name them.
inline constexpr std::string_view kSettingsSections[] = {
    "general", "account", "security", "sync", "sharing", "emergency", "data", "shortcuts", "about"};

// `section` when it is one of the sections (compared exactly), else "general".
std::string settings_section(const std::optional<std::string>& section);

// A failure of the window system, as the interface is told it.
AppError window_error(std::string text);

// Creates the settings window at the section, or sends the open one "settings-navigate"
// and brings it forward (its title then stays as it is).
boost::asio::awaitable<AppResult<void>> open_settings_window(Shell& shell,
                                                             std::optional<std::string> section,
                                                             std::optional<std::string> title);

// This family's rows of the command table.
std::span<const CommandRow> windows_command_rows();

}  // namespace corvane::desktop::commands
