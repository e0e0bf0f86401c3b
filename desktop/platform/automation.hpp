// The test and benchmark harness of automation builds: once the main window's page has
// loaded, runs a script in it (the body of an async function), lets the script ask for
// an exit as the tray's Quit would, for the main window as GTK shows it, for a key press
// through the X server, or for the file dialog to be answered by typing a path into it
// (printable ASCII; Return ends it), reports on standard output, keeps a screenshot, and
// finally has the page invoke `confirm_app_exit` through the command channel.
//
// Messages of the script (window.webkit.messageHandlers.corvaneAutomation.postMessage):
//   {type:'request-exit'}  {type:'painted'}  {type:'window'}  {type:'key', key, control}
//   {type:'file-dialog', text}
//   and any other object, reported as a message.
//
// Lines on standard output, one per report:
//   automation window-painted <ms>         (the main window's first frame)
//   automation loaded <ms since start>     automation painted <ms since start>
//   automation message <json>              automation result <json>
//   automation window <json>               ({title, menuBarShown, menuBar, firstMenu})
//   automation error <text>                automation screenshot <path>
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

    AutomationOptions options_;
    std::chrono::steady_clock::time_point started_;
    DesktopShell* shell_ = nullptr;
    std::string script_;
    bool ran_ = false;
};

}  // namespace corvane::desktop::platform
