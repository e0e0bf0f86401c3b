// What commands and the application state ask of the windowing layer. Every member may be
// called from any thread; the implementation carries the work to the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop {

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every window; `payload_json` is a JSON value ("null" for none).
    // Undeliverable events are dropped.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Sends an event to the window with this label only.
    virtual void emit_to(std::string_view window, std::string_view event,
                         std::string payload_json) = 0;
    // Asks the application to exit with this status; the exit guard may stop it.
    virtual void request_exit(int status) = 0;
    // Gives the tray and application menus the labels of the chosen language and returns
    // once they have them, or with the first menu operation's error. A shell without
    // native menus has nothing to relabel.
    virtual std::expected<void, std::string> relabel_native_menus(bool chinese) {
        (void)chinese;
        return {};
    }
    // Opens the settings window at `section` (titled `title`, else "Settings"), or, when it
    // is open, tells it the section and brings it to the front; returns once that is done,
    // or with the window system's error. A shell without windows has none to open.
    virtual std::expected<void, std::string> open_settings_window(
        std::string section, std::optional<std::string> title) {
        (void)section;
        (void)title;
        return std::unexpected(std::string("This program has no windows"));
    }
};

}  // namespace corvane::desktop
