// The test and benchmark harness of automation builds: once the main window's page has
// loaded, runs a script in it (the body of an async function), lets the script ask for
// an exit as the tray's Quit would, for the main window as GTK shows it, for a key press
// through the X server, or for the file dialog to be answered by typing a path into it
// (printable ASCII; Return ends it), reports on standard output, keeps a screenshot, and
// finally has the page invoke `confirm_app_exit` through the command channel.
//
// Messages of the script (window.webkit.messageHandlers.corvaneAutomation.postMessage):
//   {type:'request-exit'}  {type:'painted'}  {type:'window'}  {type:'file-dialog', text}
//   {type:'key', key, control, window}  a key press and release through the X server, in the
//                                       window with that label (the main one by default)
//   {type:'click', window, x, y}        a click of the first button at a point of that
//                                       window's page, through GDK's event queue
//   {type:'menu', action}               activates the application action a menu item fires
//   and, answered through window.__corvaneAutomationReply(id, value) in the main page:
//   {type:'eval', id, window, code}     the body of an async function, run in the page of
//                                       the window with that label once it has loaded
//   {type:'windows', id}                the labels of the open windows
//   {type:'window', id}                 the main window's report (below), answered
//   {type:'clipboard', id}              the text on the clipboard, or null
//   {type:'clipboard-change', id, from} waits until the clipboard no longer holds `from`
//   {type:'snapshot', id, window, name} a screenshot of that window, <output>/<name>.png
//   {type:'auto-lock', id, advance}     what the program's auto-lock probe answers (see
//                                       set_auto_lock_probe)
//   and any other object, reported as a message.
//
// Lines on standard output, one per report:
//   automation window-painted <ms>         (the main window's first frame)
//   automation loaded <ms since start>     automation painted <ms since start>
//   automation message <json>              automation result <json>
//   automation window <json>               ({title, menuBarShown, menuBar, firstMenu, menus:
//                                            the items of each of the bar's menus, trayMenu:
//                                            the tray's items, null without one})
//   automation error <text>                automation screenshot <path>
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/desktop_shell.hpp"

namespace corvane::desktop::platform {

struct AutomationOptions {
    std::filesystem::path script;  // --automation-script=FILE
    std::filesystem::path output;  // --automation-output=DIR (screenshot), optional
};

// None without --automation-script; an error text for an unknown argument.
std::expected<std::optional<AutomationOptions>, std::string> parse_automation_options(int argc,
                                                                                      char** argv);

class Automation {
public:
    Automation(AutomationOptions options, std::chrono::steady_clock::time_point started);

    // Adds the harness's window hooks, before the shell is built.
    void add_hooks(DesktopShell::Hooks& hooks);
    // The shell the hooks act on, once it is built.
    void attach(DesktopShell& shell) { shell_ = &shell; }
    // The tray's menu, when there is one, for the window report.
    void set_tray_menu(std::function<GtkMenu*()> tray_menu) { tray_menu_ = std::move(tray_menu); }
    // Moves the auto-lock's clock on by `advance` seconds and looks once as its checker
    // does, answering JSON; called on the main thread.
    void set_auto_lock_probe(std::function<std::string(std::uint64_t advance)> probe) {
        auto_lock_probe_ = std::move(probe);
    }

    // Milliseconds since the program started.
    long elapsed_ms() const;

private:
    void window_created(WebviewWindow& window);
    void page_loaded(WebviewWindow& window);
    void navigation_refused(WebviewWindow& window);
    void message(WebKitJavascriptResult* message);
    void script_finished(WebKitWebView* view, GAsyncResult* result);
    void finish(WebKitWebView* view);

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                           gpointer self);

    // The requests answered to the main page.
    struct Eval {
        std::string id;
        std::string window;
        std::string code;
    };
    void reply(const std::string& id, const std::string& json);
    void run_eval(WebviewWindow& window, Eval eval);
    void snapshot(WebviewWindow& window, const std::string& id, const std::string& name);
    void watch_clipboard(std::string id, std::string from);

    AutomationOptions options_;
    std::chrono::steady_clock::time_point started_;
    DesktopShell* shell_ = nullptr;
    std::function<GtkMenu*()> tray_menu_;
    std::function<std::string(std::uint64_t)> auto_lock_probe_;
    std::string script_;
    bool ran_ = false;
    // Windows whose page has loaded, and the evaluations waiting for a window's page.
    std::vector<std::string> loaded_;
    std::vector<Eval> pending_;
};

}  // namespace corvane::desktop::platform
