#include "desktop/commands/windows.hpp"

#include <algorithm>

#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {

std::string settings_section(const std::optional<std::string>& section) {
    if (section && std::ranges::find(kSettingsSections, *section) != std::end(kSettingsSections))
        return *section;
    return "general";
}

AppError window_error(std::string text) { return AppError::internal(std::move(text)); }

boost::asio::awaitable<AppResult<void>> open_settings_window(Shell& shell,
                                                             std::optional<std::string> section,
                                                             std::optional<std::string> title) {
    std::string name = settings_section(section);
    // The shell waits for the main thread, which must not be this runtime's threads' concern.
    auto opened = co_await on_blocking_pool(
        [&] { return shell.open_settings_window(std::move(name), std::move(title)); });
    if (!opened) co_return std::unexpected(window_error(std::move(opened.error())));
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands
