// A window of the program: a GTK window holding one webview of the shared context,
// labelled "main" or "settings". The webview never leaves the application's pages, and
// events reach the page through its one entry point, window.__corvaneEvent.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "desktop/os/navigation_policy.hpp"

namespace corvane::desktop::platform {

struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

class WebviewWindow;

struct WindowHooks {
    // Where the page may go; without one every navigation is refused.
    os::NavigationPolicy navigation_policy;
    // A close request (window button, Alt+F4): true keeps the window.
    std::function<bool(WebviewWindow&)> close_requested;
    // The user followed an https link.
    std::function<void(WebviewWindow&, std::string_view url)> open_in_browser;
    // The window is being destroyed; the object goes right after.
    std::function<void(WebviewWindow&)> destroyed;
    // Automation builds: the window exists and has not loaded its page yet; its page
    // finished loading; it refused a navigation.
    std::function<void(WebviewWindow&)> created;
    std::function<void(WebviewWindow&)> page_loaded;
    std::function<void(WebviewWindow&)> navigation_refused;
    // The title of the chooser a page's file input opens; without one, the toolkit's.
    std::function<std::string(bool multiple)> file_chooser_title;
};

// The label of the window holding `view`, or null for a webview that is not ours.
const std::string* window_label_of(WebKitWebView* view);

class WebviewWindow {
public:
    WebviewWindow(GtkApplication* application, WebKitWebContext* context, WindowSpec spec,
                  const WindowHooks& hooks, bool console_to_stdout);
    ~WebviewWindow();
    WebviewWindow(const WebviewWindow&) = delete;
    WebviewWindow& operator=(const WebviewWindow&) = delete;

    const std::string& label() const noexcept { return spec_.label; }
    GtkWindow* gtk_window() const noexcept { return window_; }
    WebKitWebView* view() const noexcept { return view_; }

    // Loads the window's page.
    void load();

    // Calls window.__corvaneEvent(event, payload) in the page; `payload_json` must be
    // JSON. Dropped while the page has not defined the entry point yet.
    void emit(std::string_view event, std::string_view payload_json);

    void show();
    void hide();
    void focus();
    void unminimize();
    bool visible() const;
    bool focused() const;
    // Asks the window to close as its close button does (the hooks may keep it).
    void request_close();
    // Destroys the window at once.
    void destroy();

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);

    WindowSpec spec_;
    const WindowHooks& hooks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace corvane::desktop::platform
