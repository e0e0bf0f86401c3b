/*
 * Opens the settings window for the interface. The requested section is first reduced to a known
 * name, then the shell is called on the blocking pool while the coroutine waits, and a failure
 * text from the shell becomes an internal error. The row at the end makes the handler callable by
 * name.
 */
#include "desktop/commands/windows.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <algorithm>

#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {

std::string settings_section(const std::optional<std::string>& section) {
    // An absent section stops the test before the dereference. Case matters: "sync" is kept,
    // "Sync" gives "general".
    if (section && std::ranges::find(kSettingsSections, *section) != std::end(kSettingsSections))
        return *section;
    return "general";
}

AppError window_error(std::string text) { return AppError::internal(std::move(text)); }

boost::asio::awaitable<AppResult<void>> open_settings_window(Shell& shell,
                                                             std::optional<std::string> section,
                                                             std::optional<std::string> title) {
    // The lambda below captures this local and the title by reference, which holds because both
    // live in the coroutine frame until the await ends.
    std::string name = settings_section(section);
    // The shell waits for the main thread, which must not be this runtime's threads' concern.
    auto opened = co_await on_blocking_pool(
        [&] { return shell.open_settings_window(std::move(name), std::move(title)); });
    if (!opened) co_return std::unexpected(window_error(std::move(opened.error())));
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> windows_command_rows() {
    using enum CommandKind;
    // Arguments reach the handler by position, so the Arg entries must keep its parameter order.
    // The array is static because the returned span points into it.
    static constexpr CommandRow kRows[] = {
        {"open_settings_window", Async, false,
         async_command<&open_settings_window, Inject<Shell>,
                       Arg<"section", std::optional<std::string>>,
                       Arg<"title", std::optional<std::string>>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
