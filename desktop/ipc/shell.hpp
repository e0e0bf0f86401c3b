// What commands and the application state ask of the windowing layer. Every member may be
// called from any thread; the implementation carries the work to the main thread.
#pragma once

#include <expected>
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
};

}  // namespace corvane::desktop
