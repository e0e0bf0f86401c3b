/*
 * Keeps the open windows in one list that owns them, and routes events to them. The constructor
 * wraps the caller's destroy hook, and open gives the wrapped hooks to each window it builds, so a
 * window that goes away also leaves the list. Lookups and emits walk that same list in opening
 * order.
 */
#include "desktop/platform/windows.hpp"

#include <algorithm>

namespace corvane::desktop::platform {

Windows::Windows(GtkApplication* application, WebKitWebContext* context, WindowHooks hooks,
                 bool console_to_stdout)
    : application_(application),
      context_(context),
      hooks_(std::move(hooks)),
      console_to_stdout_(console_to_stdout) {
    // A window destroyed by the window system leaves the list with it.
    auto destroyed = std::move(hooks_.destroyed);
    // The caller's hook was moved out first, so this wrapper calls it and not itself. It runs
    // before the erase because the erase frees the window the reference points to.
    hooks_.destroyed = [this, destroyed](WebviewWindow& window) {
        if (destroyed) destroyed(window);
        std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
    };
}

Windows::~Windows() { close_all(); }

WebviewWindow& Windows::open(WindowSpec spec) {
    windows_.push_back(std::make_unique<WebviewWindow>(application_, context_, std::move(spec),
                                                       hooks_, console_to_stdout_));
    WebviewWindow& window = *windows_.back();
    // The window is already listed when the hook runs, so a lookup from the hook can find it;
    // loading starts only afterwards.
    if (hooks_.created) hooks_.created(window);
    window.load();
    return window;
}

WebviewWindow* Windows::find(std::string_view label) const {
    // Labels are not checked for duplicates in open; with two alike, the window opened first wins.
    for (const auto& window : windows_) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

WebviewWindow* Windows::find(WebKitWebView* view) const {
    for (const auto& window : windows_) {
        if (window->view() == view) return window.get();
    }
    return nullptr;
}

void Windows::emit_all(std::string_view event, std::string_view payload_json) {
    for (const auto& window : windows_) window->emit(event, payload_json);
}

void Windows::emit_to(std::string_view label, std::string_view event,
                      std::string_view payload_json) {
    if (WebviewWindow* window = find(label)) window->emit(event, payload_json);
}

void Windows::close_all() {
    // Destroyed from a moved-out list, so the destroy hook never edits the list being cleared.
    auto windows = std::move(windows_);
    windows.clear();
}

}  // namespace corvane::desktop::platform
