// The program's open windows, by label. Main thread only.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "desktop/platform/webview_window.hpp"

namespace corvane::desktop::platform {

// Windows are held by unique_ptr, so a reference from open or a pointer from find survives growth
// of the vector, but not the destruction of its window.
class Windows {
public:
    Windows(GtkApplication* application, WebKitWebContext* context, WindowHooks hooks,
            bool console_to_stdout);
    ~Windows();
    // The destroy hook captures this, so a copy would carry a hook that edits the first object's
    // list.
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    WebviewWindow& open(WindowSpec spec);
    WebviewWindow* find(std::string_view label) const;
    WebviewWindow* find(WebKitWebView* view) const;

    void emit_all(std::string_view event, std::string_view payload_json);
    // An event for a label that no window has is dropped silently.
    void emit_to(std::string_view label, std::string_view event, std::string_view payload_json);

    // Destroys every window (at exit).
    void close_all();

private:
    GtkApplication* application_;
    WebKitWebContext* context_;
    WindowHooks hooks_;
    bool console_to_stdout_;
    std::vector<std::unique_ptr<WebviewWindow>> windows_;
};

}  // namespace corvane::desktop::platform
