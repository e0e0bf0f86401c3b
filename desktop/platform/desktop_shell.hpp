// The windowing side of the program: the GtkApplication and its main loop (whose unique
// D-Bus name keeps one instance per user), the shared webview context with the asset and
// command schemes, the windows, and the guarded exit and restart.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_server.hpp"
#include "desktop/ipc/invocation.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/os/exit_guard.hpp"
#include "desktop/os/navigation_policy.hpp"
#include "desktop/platform/asset_scheme.hpp"
#include "desktop/platform/ipc_scheme.hpp"
#include "desktop/platform/web_context.hpp"
#include "desktop/platform/window_state.hpp"
#include "desktop/platform/windows.hpp"

namespace corvane::desktop::platform {

struct ShellConfig {
    std::string identifier;  // also the unique D-Bus name
    std::string version;
    WindowSpec main_window;
    std::filesystem::path data_dir;
    bool console_to_stdout = false;
};

// The label of the window that exits are guarded for and that hides instead of closing.
inline constexpr std::string_view kMainWindow = "main";
// The settings window, made when it is first asked for; closing it destroys it.
inline constexpr std::string_view kSettingsWindow = "settings";

class DesktopShell final : public Shell {
public:
    // The command handler: true when it took the invocation (answered now or later).
    using CommandHandler = std::function<bool(Invocation&)>;

    struct Hooks {
        CommandHandler commands;
        // "shell:update_check" and "shell:update_install": the program's updater, which
        // takes the invocation and answers it; without one they are unknown operations.
        std::function<void(Invocation&&)> updater;
        // Once, on the main thread of the first instance, before anything is kept in the
        // data folder: the folder is made private here.
        std::function<void()> prepare_data_dir;
        // Where a window's page may go; without one every navigation is refused.
        os::NavigationPolicy navigation_policy;
        // An opened URI in the program's form of a link of its own scheme; none for any
        // other (dropped). Without one no link is taken.
        std::function<std::optional<std::string>(std::string_view uri)> normalize_link;
        // Once, on the main thread, when the loop is ready and before the main window
        // exists (the menu bar is set up here, and a window only takes up one made first).
        std::function<void()> ready;
        // Once, when the loop ends: the application state shuts down here.
        std::function<void()> exiting;
        // The person pressed a key or a button, scrolled or touched in any window of ours,
        // before the page or widget sees it (main thread).
        std::function<void()> user_input;
        // Extra window work (automation builds).
        std::function<void(WebviewWindow&)> window_created;
        std::function<void(WebviewWindow&)> page_loaded;
        std::function<void(WebviewWindow&)> navigation_refused;
        // The interface's language as it last said (true: Chinese), for the titles of the
        // program's own dialogs; without one they are English.
        std::function<bool()> interface_chinese;
    };

    DesktopShell(ShellConfig config, const assets::AssetServer& assets,
                 const os::ExitGuard& exit_guard, Hooks hooks);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Runs the main loop until the application exits; the exit status. In a second
    // instance this only activates the first one (handing it `links`) and returns.
    int run(const std::vector<std::string>& links = {});

    // Receives the links of the "corvane" scheme opened while the program runs, or
    // handed over by a second launch (main thread). Links that arrive before it is set are
    // only kept as the start-up links.
    void set_deep_link_listener(std::function<void(std::vector<std::string>)> listener) {
        deep_link_listener_ = std::move(listener);
    }
    // The links the program was started with (normalised), for the interface to take
    // once its page is ready.
    const std::vector<std::string>& startup_links() const noexcept { return startup_links_; }

    // Shell, from any thread.
    void emit(std::string_view event, std::string payload_json) override;
    void emit_to(std::string_view window, std::string_view event,
                 std::string payload_json) override;
    void request_exit(int status) override;
    std::expected<void, std::string> open_settings_window(
        std::string section, std::optional<std::string> title) override;

    // Main thread only.
    void exit_requested(int status);  // through the guard
    void request_restart();           // an exit that starts the program again
    void exit_now(int status);        // past the guard: the session is ending
    bool restart_requested() const noexcept { return restart_requested_; }

    const ShellConfig& config() const noexcept { return config_; }
    Windows* windows() noexcept { return windows_.get(); }
    GtkApplication* application() const noexcept { return application_; }
    bool interface_chinese() const {
        return hooks_.interface_chinese && hooks_.interface_chinese();
    }

    // Every invocation from a page comes through here (main thread).
    void invoke(Invocation&& invocation);

private:
    static void on_any_event(GdkEvent* event, gpointer self);
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_shutdown(GApplication*, gpointer self);
    static void on_open(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);
    void bring_main_forward();

    void create_main_window();
    void request_exit_confirmation();
    // Main thread: the settings window at `section`, made or brought forward.
    std::expected<void, std::string> open_settings(const std::string& section,
                                                   const std::optional<std::string>& title);

    ShellConfig config_;
    const os::ExitGuard& exit_guard_;
    Hooks hooks_;
    AssetScheme asset_scheme_;
    IpcScheme ipc_scheme_;
    WindowStateStore window_state_;
    GtkApplication* application_ = nullptr;
    std::unique_ptr<WebContext> context_;
    std::unique_ptr<Windows> windows_;
    bool started_ = false;
    int activations_ = 0;
    bool restart_requested_ = false;
    int exit_status_ = 0;
    std::function<void(std::vector<std::string>)> deep_link_listener_;
    std::vector<std::string> startup_links_;
    // Work posted from other threads runs only while this shell exists.
    std::shared_ptr<DesktopShell*> alive_;
};

}  // namespace corvane::desktop::platform
