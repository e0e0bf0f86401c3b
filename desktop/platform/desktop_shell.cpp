/*
 * Runs the GTK application that owns the windows. Its startup handler builds the web context, then
 * the windows, then the main window; activation and opened links bring that window forward.
 * Commands from the pages enter through the IPC scheme and are shared out by invoke, while events
 * go back to the pages after a hop to the main thread. An exit request passes the exit guard
 * first, whereas exit_now quits at once, and the shutdown handler saves the window state.
 */
#include "desktop/platform/desktop_shell.hpp"

#include <glib-unix.h>

#include <csignal>

#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "desktop/platform/file_dialog.hpp"
#include "desktop/platform/main_thread.hpp"
#include "desktop/platform/opener.hpp"
#include "desktop/platform/shell_operations.hpp"

namespace corvane::desktop::platform {

namespace {

// Commands with this prefix are the shell's own and never reach the `commands` hook.
constexpr std::string_view kShellPrefix = "shell:";

// GLib calls this from the main loop, not inside the signal handler, so logging and quitting are
// allowed here. It skips the exit guard. The source must stay installed, because run removes it by
// its id afterwards.
gboolean on_terminate_signal(gpointer self) {
    common::log_info("Termination requested by the session; exiting");
    static_cast<DesktopShell*>(self)->exit_now(0);
    return G_SOURCE_CONTINUE;
}

// The settings page at its section; the page reads the section from the query.
WindowSpec settings_window_spec(const std::string& section,
                                const std::optional<std::string>& title) {
    // Only an absent title becomes "Settings"; an empty one is used as given.
    return {.label = std::string(kSettingsWindow),
            .url = "app://localhost/settings?section=" + section,
            .title = title ? *title : std::string("Settings"),
            .width = 780,
            .height = 580,
            .min_width = 680,
            .min_height = 480};
}

}  // namespace

// The command callback and the signal handlers keep the raw `this`, so the shell must stay at one
// address while the application runs. `alive_` serves the closures sent to the main thread: they
// hold it weakly and can tell when the shell is gone.
DesktopShell::DesktopShell(ShellConfig config, const assets::AssetServer& assets,
                           const os::ExitGuard& exit_guard, Hooks hooks)
    : config_(std::move(config)),
      exit_guard_(exit_guard),
      hooks_(std::move(hooks)),
      asset_scheme_(assets),
      ipc_scheme_([this](Invocation&& invocation) { invoke(std::move(invocation)); }),
      window_state_(config_.data_dir / "window-state.json"),
      alive_(std::make_shared<DesktopShell*>(this)) {
    // Opened links arrive through "open", from the first launch and from later ones.
    application_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    if (application_ == nullptr) return;
    g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(on_shutdown), this);
    g_signal_connect(application_, "open", G_CALLBACK(on_open), this);
}

DesktopShell::~DesktopShell() {
    // GTK's own dispatch again, without this shell.
    if (started_ && hooks_.user_input) {
        gdk_event_handler_set(
            +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    }
    // Reset first, so that a closure still queued for the main thread finds no shell. The windows
    // go before the web context they were built on.
    alive_.reset();
    windows_.reset();
    context_.reset();
    if (application_ != nullptr) g_object_unref(application_);
}

int DesktopShell::run(const std::vector<std::string>& links) {
    const guint term = g_unix_signal_add(SIGTERM, on_terminate_signal, this);
    const guint interrupt = g_unix_signal_add(SIGINT, on_terminate_signal, this);
    // Besides its name the program reads only links, which GApplication opens (here, or
    // in the instance already running).
    std::vector<char*> argv{const_cast<char*>("corvane-desktop")};
    // The pointers lead into the caller's strings, so `links` must stay unchanged until the run
    // ends.
    for (const std::string& link : links) argv.push_back(const_cast<char*>(link.c_str()));
    // The closing null is not counted in argc: two links make four pointers and an argc of 3.
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(application_),
                                         static_cast<int>(argv.size() - 1), argv.data());
    g_source_remove(term);
    g_source_remove(interrupt);
    // `started_` is set only by the startup handler, which GApplication runs in the primary
    // instance. A launch that merely handed its links to a running instance therefore returns
    // GApplication's own status.
    return started_ ? exit_status_ : status;
}

// Every event of the process passes here before GTK hands it to a widget, so the person's
// input counts in whichever window of ours it goes to (a page, a dialog, a menu) and
// whatever the page does with it. Pointer motion alone is not input.
void DesktopShell::on_any_event(GdkEvent* event, gpointer self) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
            // The hook needs no check here, since on_startup installs this handler only when it is
            // set.
            static_cast<DesktopShell*>(self)->hooks_.user_input();
            break;
        default:
            break;
    }
    // This handler replaces GTK's own dispatch, so each event must be passed on or the widgets
    // would receive nothing.
    gtk_main_do_event(event);
}

void DesktopShell::on_startup(GApplication*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    shell->started_ = true;
    // Comes before the web context, whose directory lies inside the data directory.
    if (shell->hooks_.prepare_data_dir) shell->hooks_.prepare_data_dir();
    shell->context_ = std::make_unique<WebContext>(shell->config_.data_dir / "webview",
                                                   shell->asset_scheme_, shell->ipc_scheme_);
    WindowHooks window_hooks;
    window_hooks.close_requested = [shell](WebviewWindow& window) {
        // Any other window gets false and is not hidden here. The main window's state is captured
        // before hide(), while it is still on screen.
        if (window.label() != kMainWindow) return false;
        // The main window only hides: the application keeps running in the background.
        shell->window_state_.capture(window.gtk_window(), window.label());
        window.hide();
        return true;
    };
    window_hooks.open_in_browser = [](WebviewWindow& window, std::string_view url) {
        (void)open_in_browser(window.gtk_window(), url);
    };
    window_hooks.destroyed = [shell](WebviewWindow& window) {
        shell->window_state_.capture(window.gtk_window(), window.label());
    };
    // The language is asked for at every call rather than once at startup, so a later title can
    // differ from an earlier one.
    window_hooks.file_chooser_title = [shell](bool multiple) {
        return file_dialog_title(multiple ? FileDialogKind::OpenFiles : FileDialogKind::OpenFile,
                                 shell->interface_chinese());
    };
    window_hooks.navigation_policy = shell->hooks_.navigation_policy;
    window_hooks.created = shell->hooks_.window_created;
    window_hooks.page_loaded = shell->hooks_.page_loaded;
    window_hooks.navigation_refused = shell->hooks_.navigation_refused;
    if (shell->hooks_.user_input) gdk_event_handler_set(on_any_event, shell, nullptr);
    shell->windows_ =
        std::make_unique<Windows>(shell->application_, shell->context_->get(),
                                  std::move(window_hooks), shell->config_.console_to_stdout);
    // The setup hook first: a realised window does not take up a menu bar installed
    // after it, so the menu bar must exist before the main window does.
    if (shell->hooks_.ready) shell->hooks_.ready();
    shell->create_main_window();
}

void DesktopShell::on_activate(GApplication*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    // The first launch counts too: it makes the counter 1 and logs nothing, and the next
    // activation makes it 2. on_open comes through here as well, so launches with links are
    // counted alike.
    if (++shell->activations_ > 1) {
        // Another launch of the program: it ends, and this instance comes forward.
        common::log_info("Single instance activation received");
    }
    shell->bring_main_forward();
}

void DesktopShell::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    std::vector<std::string> links;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri == nullptr) continue;
        // A link is kept only in the form the hook returns: one it rejects is dropped, and without
        // the hook none is kept.
        if (shell->hooks_.normalize_link) {
            if (auto link = shell->hooks_.normalize_link(uri)) links.push_back(std::move(*link));
        }
        g_free(uri);
    }
    // Must be read before on_activate below raises the counter.
    const bool first = shell->activations_ == 0;
    // Copied, not moved, because the listener at the end may still be given the same links.
    if (first) shell->startup_links_ = links;
    // Opening counts as the launch's activation: the window comes forward as it would.
    on_activate(nullptr, self);
    // If no link was kept, the window has still come forward but the listener is not called.
    if (shell->deep_link_listener_ && !links.empty()) shell->deep_link_listener_(std::move(links));
}

void DesktopShell::bring_main_forward() {
    // Before startup there are no windows, and the main one may be gone; in both cases nothing
    // happens.
    WebviewWindow* main = windows_ ? windows_->find(kMainWindow) : nullptr;
    if (main == nullptr) return;
    main->show();
    main->focus();
    main->unminimize();
}

void DesktopShell::on_shutdown(GApplication*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    // The hook runs while the windows still exist. After it the order matters: the main window's
    // state is captured, then saved, and only then are the windows closed.
    if (shell->hooks_.exiting) shell->hooks_.exiting();
    if (shell->windows_) {
        if (WebviewWindow* main = shell->windows_->find(kMainWindow)) {
            shell->window_state_.capture(main->gtk_window(), main->label());
        }
        shell->window_state_.save();
        shell->windows_->close_all();
    }
}

void DesktopShell::create_main_window() {
    WebviewWindow& main = windows_->open(config_.main_window);
    // Restored before the window is shown, so that it appears in its remembered state instead of
    // changing in view.
    window_state_.restore(main.gtk_window(), main.label());
    main.show();
}

void DesktopShell::invoke(Invocation&& invocation) {
    if (std::string_view(invocation.command).starts_with(kShellPrefix)) {
        // Without an updater hook the two update commands go on to run_shell_operation like the
        // other shell commands.
        if (hooks_.updater && (invocation.command == "shell:update_check" ||
                               invocation.command == "shell:update_install")) {
            hooks_.updater(std::move(invocation));
            return;
        }
        run_shell_operation(*this, std::move(invocation));
        return;
    }
    // True means the hook has taken the command; only after false is the reply used here, to say
    // that the command is unknown.
    if (hooks_.commands && hooks_.commands(invocation)) return;
    invocation.reply.not_found(invocation.command);
}

void DesktopShell::emit(std::string_view event, std::string payload_json) {
    // The closure may run after this call has returned, so it owns copies of the texts and holds
    // the shell only weakly.
    std::weak_ptr<DesktopShell*> alive = alive_;
    run_on_main([alive, event = std::string(event), payload = std::move(payload_json)] {
        // The lock keeps the pointer's holder, not the shell itself, so this relies on the shell
        // being destroyed on the main thread. Before startup `windows_` is null and the event is
        // dropped.
        if (auto self = alive.lock(); self && (*self)->windows_) {
            (*self)->windows_->emit_all(event, payload);
        }
    });
}

void DesktopShell::emit_to(std::string_view window, std::string_view event,
                           std::string payload_json) {
    std::weak_ptr<DesktopShell*> alive = alive_;
    run_on_main([alive, window = std::string(window), event = std::string(event),
                 payload = std::move(payload_json)] {
        if (auto self = alive.lock(); self && (*self)->windows_) {
            (*self)->windows_->emit_to(window, event, payload);
        }
    });
}

void DesktopShell::request_exit(int status) {
    std::weak_ptr<DesktopShell*> alive = alive_;
    // Returns without waiting, so the caller does not learn whether the guard stopped the exit.
    run_on_main([alive, status] {
        if (auto self = alive.lock()) (*self)->exit_requested(status);
    });
}

std::expected<void, std::string> DesktopShell::open_settings_window(
    std::string section, std::optional<std::string> title) {
    std::weak_ptr<DesktopShell*> alive = alive_;
    // Unlike emit, this blocks the caller until the main thread has answered, because the result
    // is needed.
    return run_on_main_and_wait([alive, section = std::move(section),
                                 title = std::move(title)]() -> std::expected<void, std::string> {
        auto self = alive.lock();
        if (!self) return std::unexpected(std::string("The main loop has ended"));
        return (*self)->open_settings(section, title);
    });
}

std::expected<void, std::string> DesktopShell::open_settings(
    const std::string& section, const std::optional<std::string>& title) {
    if (!windows_) return std::unexpected(std::string("The windows are not ready yet"));
    // An open settings window is reused and keeps its title. Its page took the section from the
    // URL when it loaded, so an event now carries the new one as a JSON string: privacy is sent as
    // "privacy" with its quotes.
    if (WebviewWindow* open = windows_->find(kSettingsWindow)) {
        common::json::Writer payload;
        payload.string(section);
        open->emit("settings-navigate", payload.take_string());
        open->unminimize();
        open->show();
        open->focus();
        return {};
    }
    WebviewWindow& made = windows_->open(settings_window_spec(section, title));
    made.show();
    made.focus();
    return {};
}

void DesktopShell::exit_requested(int status) {
    const bool main_exists = windows_ && windows_->find(kMainWindow) != nullptr;
    // When the user is to be asked, this request ends here, with nothing quit and `exit_status_`
    // unchanged.
    if (exit_guard_.exit_decision(main_exists) == os::ExitGuard::ExitDecision::AskUser) {
        // An exit that was stopped is not a restart either.
        restart_requested_ = false;
        request_exit_confirmation();
        return;
    }
    // Reached when the guard did not choose to ask. Its objection is then only logged, and the
    // exit goes ahead.
    if (!exit_guard_.exit_may_proceed()) {
        common::log_warn("Exiting with unsaved editor changes: no main window to ask");
    }
    exit_now(status);
}

void DesktopShell::request_restart() {
    // Set before the call, because exit_requested clears it when the exit is stopped. Set
    // afterwards, it would outlast a refused restart.
    restart_requested_ = true;
    exit_requested(0);
}

void DesktopShell::exit_now(int status) {
    // Quitting takes no status, so it is kept here for run to return once the main loop has ended.
    // GApplication emits "shutdown" on the way out, which leads to on_shutdown.
    exit_status_ = status;
    g_application_quit(G_APPLICATION(application_));
}

void DesktopShell::request_exit_confirmation() {
    WebviewWindow* main = windows_ ? windows_->find(kMainWindow) : nullptr;
    if (main == nullptr) return;
    // Closing only hides the main window, so it may be out of sight and has to be shown before the
    // question is put.
    main->show();
    main->focus();
    windows_->emit_all("request-app-exit", "null");
}

}  // namespace corvane::desktop::platform
