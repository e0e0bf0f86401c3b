#include "desktop/app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "desktop/app/app_config.hpp"
#include "desktop/app/setup_hook.hpp"
#include "desktop/app/shortcut_steps.hpp"
#include "desktop/assets/asset_server.hpp"
#include "desktop/bridge/ipc_server.hpp"
#include "desktop/bridge/nmh_register.hpp"
#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/platform/desktop_shell.hpp"
#include "desktop/platform/display.hpp"
#include "desktop/platform/global_shortcuts.hpp"
#include "desktop/platform/gtk_clipboard.hpp"
#include "desktop/platform/linux_biometric.hpp"
#include "desktop/platform/lock_events.hpp"
#include "desktop/platform/main_thread.hpp"
#include "desktop/platform/native_menus.hpp"
#include "desktop/platform/secret_service_keychain.hpp"
#include "desktop/platform/security_key.hpp"
#include "desktop/platform/security_key_prompt.hpp"
#include "desktop/services/auto_lock_checker.hpp"
#include "desktop/services/backup_checker.hpp"
#include "desktop/services/crash_reports.hpp"
#include "desktop/services/deep_link.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/services/menu_model.hpp"
#include "desktop/services/navigation.hpp"
#include "desktop/services/updater.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/data_dir.hpp"
#include "desktop/state/input_activity.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/passkey_platform.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/state/update_gate.hpp"
#if CORVANE_AUTOMATION
#include "common/json/writer.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/platform/automation.hpp"
#endif

namespace corvane::desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

// The configuration and the embedded interface, checked before anything is built on them.
struct AppContext {
    platform::ShellConfig shell;
    std::unique_ptr<assets::AssetServer> assets;
    std::string failure;
};

void build_context(AppContext& context) {
    const auto table = assets::ui_assets();
    if (auto valid = assets::AssetServer::validate(table); !valid) {
        context.failure = valid.error();
        return;
    }
    context.assets = std::make_unique<assets::AssetServer>(table);
    const MainWindowConfig main;
    context.shell.identifier = std::string(kAppIdentifier);
    context.shell.version = std::string(kAppVersion);
    context.shell.main_window = {std::string(main.label),
                                 std::string(main.url),
                                 std::string(main.title),
                                 main.width,
                                 main.height,
                                 main.min_width,
                                 main.min_height};
}

// Built on a thread of its own with a large stack, and joined before anything uses it.
std::optional<AppContext> build_context_on_own_thread(const std::filesystem::path& folder) {
    AppContext context;
    context.shell.data_dir = folder;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            build_context(*static_cast<AppContext*>(data));
            return nullptr;
        },
        &context);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::cerr << "unable to create thread with 8MiB stack\n";
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!context.failure.empty()) {
        std::cerr << "creating the generated application context panicked: " << context.failure
                  << '\n';
        return std::nullopt;
    }
    return context;
}

bool is_deep_link_argument(std::string_view arg) {
    constexpr std::string_view prefix = "corvane:";
    if (arg.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = arg[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i])
            return false;
    }
    return true;
}

// The Secret Service, and this platform's biometric answer over it.
KeychainServices linux_keychain_services() {
    auto keychain = platform::secret_service_keychain();
    auto biometric = platform::linux_biometric(keychain);
    return {std::move(keychain), std::move(biometric)};
}

[[noreturn]] void restart(char** argv) {
    common::log_info("Restarting Corvane");
    // After an update the program's path holds the new build, while /proc/self/exe still
    // leads to the old one (shown as "<path> (deleted)"): start what the path holds.
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (!error && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
        ::execv(path.c_str(), argv);
    }
    ::execv("/proc/self/exe", argv);
    std::cerr << "Corvane could not restart itself; start it again\n";
    std::_Exit(1);
}

// Commands reach the shell through this forwarder, which exists before the shell does.
struct ShellForwarder final : Shell {
    std::atomic<platform::DesktopShell*> target{nullptr};
    std::atomic<platform::NativeMenus*> menus{nullptr};
    void emit(std::string_view event, std::string payload) override {
        if (auto* shell = target.load()) shell->emit(event, std::move(payload));
    }
    void emit_to(std::string_view window, std::string_view event, std::string payload) override {
        if (auto* shell = target.load()) shell->emit_to(window, event, std::move(payload));
    }
    void request_exit(int status) override {
        if (auto* shell = target.load()) shell->request_exit(status);
    }
    std::expected<void, std::string> open_settings_window(
        std::string section, std::optional<std::string> title) override {
        auto* shell = target.load();
        if (shell == nullptr) return std::unexpected(std::string("The windows are not ready yet"));
        return shell->open_settings_window(std::move(section), std::move(title));
    }
    std::expected<void, std::string> relabel_native_menus(bool chinese) override {
        interface_chinese = chinese;
        return platform::relabel_from_any_thread(menus.load(), chinese);
    }
    // The language the interface last reported, for the program's own dialogs.
    std::atomic<bool> interface_chinese{false};
};

// Links of our scheme are opened (here or by the running instance); the rest are the
// program's own options, ending in the null entry execv reads.
struct Arguments {
    std::vector<std::string> links;
    std::vector<char*> options;
};

Arguments split_arguments(int argc, char** argv) {
    Arguments out;
    out.options.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (is_deep_link_argument(argv[i]))
            out.links.emplace_back(argv[i]);
        else
            out.options.push_back(argv[i]);
    }
    out.options.push_back(nullptr);
    return out;
}

// Passkeys are made and used with a security key; the dialog of a ceremony stands over
// the main window, in the interface's language.
void install_passkey_platform(AppState& state,
                              const std::shared_ptr<os::ClipboardThread>& main_thread,
                              const std::unique_ptr<platform::DesktopShell>& shell,
                              const ShellForwarder& shell_forwarder) {
    auto main_window = [&shell]() -> GtkWindow* {
        platform::WebviewWindow* window =
            shell && shell->windows() ? shell->windows()->find(platform::kMainWindow) : nullptr;
        return window != nullptr ? window->gtk_window() : nullptr;
    };
    auto interface_chinese = [&shell_forwarder] {
        return shell_forwarder.interface_chinese.load();
    };
    state.passkey_platform()->install(
        main_thread,
        platform::security_key_authenticator(
            main_thread, platform::gtk_security_key_prompts(main_window, interface_chinese)));
}

// The shell's hooks for the program's own work: the gated commands, the updater past the
// gate, the exit and the data folder, and the navigation and link rules.
platform::DesktopShell::Hooks program_hooks(Dispatcher& dispatcher, AppState& state,
                                            ShellForwarder& shell_forwarder,
                                            AsyncRuntime& async_runtime,
                                            const std::filesystem::path& folder) {
    platform::DesktopShell::Hooks hooks;
    // The critical-update gate stands in front of every command of the program's own.
    hooks.commands = [&dispatcher, gate = state.update_recovery()](Invocation& invocation) {
        return guard_handler(dispatcher, *gate, invocation);
    };
    // The updater is reached past the gate, so that a critical update can be installed.
    std::error_code no_executable;
    auto updater = std::make_shared<UpdaterOperations>(
        state, shell_forwarder, std::filesystem::read_symlink("/proc/self/exe", no_executable));
    hooks.updater = [updater, &async_runtime](Invocation&& invocation) {
        updater->run(std::move(invocation), async_runtime.executor());
    };
    hooks.exiting = [&state] {
        state.shutdown();
        bridge::clear_pending_candidates(*state.live_ipc());
        // Another account on this machine could bind the freed port and take the token.
        bridge::remove_ipc_files(*state.live_ipc());
    };
    hooks.prepare_data_dir = [&folder] {
        if (auto made = ensure_private_dir(folder); !made) common::log_error(made.error());
    };
    hooks.navigation_policy = judge_navigation;
    hooks.normalize_link = normalize_deep_link;
    hooks.interface_chinese = [&shell_forwarder] {
        return shell_forwarder.interface_chinese.load();
    };
    hooks.user_input = [manager = state.auto_lock()] {
        (void)record_input_activity(*manager);  // a stamp skipped by the throttle is no fault
    };

    return hooks;
}

// A login the browser bridge saved reaches the open windows as the event their lists
// reload on.
std::shared_ptr<const std::function<void()>> vault_changed_notice(Shell& shell) {
    return std::make_shared<const std::function<void()>>(
        [&shell] { shell.emit(bridge::kVaultChangedEvent, "null"); });
}

#if CORVANE_AUTOMATION
// The system-wide shortcuts through keybinder, with each callback the grab took kept for a
// check script, which presses a shortcut by running that callback as the grab would.
class ScriptedShortcuts final : public platform::GlobalShortcuts {
public:
    explicit ScriptedShortcuts(std::unique_ptr<platform::GlobalShortcuts> grab)
        : grab_(std::move(grab)) {}
    std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                       std::function<void()> on_press) override {
        auto registered = grab_->register_shortcut(accelerator, on_press);
        if (registered) presses_.insert_or_assign(std::string(accelerator), std::move(on_press));
        return registered;
    }
    bool press(std::string_view accelerator) const {
        const auto found = presses_.find(std::string(accelerator));
        if (found == presses_.end()) return false;
        found->second();
        return true;
    }

private:
    std::unique_ptr<platform::GlobalShortcuts> grab_;
    std::map<std::string, std::function<void()>> presses_;
};
#endif

// What the ready hook makes, kept until the main loop has ended.
struct ReadyParts {
    std::unique_ptr<platform::GlobalShortcuts> global_shortcuts;
    std::unique_ptr<platform::LockObservers> lock_observers;
    std::unique_ptr<platform::NativeMenus> menus;
};

// Once the windows are ready: the menus, then the setup hook's steps (the shortcuts, the
// deep links, the checkers, the lock observers, the browser bridge, the tray and the menu).
void start_when_ready(ReadyParts& parts, platform::DesktopShell& shell, AppState& state,
                      ShellForwarder& shell_forwarder, GlobalShortcutStatusState& shortcuts,
                      AsyncRuntime& async_runtime, const std::filesystem::path& folder) {
#if CORVANE_AUTOMATION
    parts.global_shortcuts = std::make_unique<ScriptedShortcuts>(platform::keybinder_shortcuts());
#else
    parts.global_shortcuts = platform::keybinder_shortcuts();
#endif
    // The tray's lock item runs the lock sequence; both menus are kept for relabelling.
    parts.menus = std::make_unique<platform::NativeMenus>(
        shell.application(), menu::model(),
        platform::shell_menu_handlers(shell, [&] { run_lock_sequence(state, shell_forwarder); }),
        shell.config().data_dir / "tray");
    shell_forwarder.menus = parts.menus.get();
    SetupSteps steps;
    add_shortcut_steps(steps, *parts.global_shortcuts, state, shell_forwarder,
                       {.show = [&shell] { platform::on_show_shortcut(shell); },
                        .lock = [&shell] { platform::on_lock_shortcut(shell); }});
    steps.listen_for_deep_links = [&] {
        shell.set_deep_link_listener(
            [&](std::vector<std::string> opened) { handle_deep_links(opened, shell_forwarder); });
    };
    steps.start_auto_lock = [&] {
        start_auto_lock_checker(state.auto_lock(), state, shell_forwarder);
    };
    steps.start_scheduled_backups = [&] {
        backup::start_scheduled_backup_checker(state.session(), state.backup_lock(),
                                               state.data_dir(), async_runtime.executor(),
                                               &shell_forwarder);
    };
    steps.install_lock_observers = [&] {
        parts.lock_observers =
            platform::install_observers(lock_event_handler(state, shell_forwarder));
    };
    steps.register_native_messaging = [] { bridge::ensure_nmh_registered(); };
    steps.start_local_api = [&] {
        // Filled member by member: GCC 12 at -O3 takes the designated-initializer temporary's
        // defaulted std::function members for uninitialized and stops the Release build.
        bridge::IpcServerConfig config;
        config.data_dir = folder;
        config.session = state.session();
        config.lock_callback = make_lock_callback(state, shell_forwarder);
        config.update_gate = state.update_recovery();
        config.clipboard = state.clipboard();
        config.last_seen = state.extension_last_seen();
        config.live = state.live_ipc();
        config.clock = state.clock();
        config.vault_changed = vault_changed_notice(shell_forwarder);
        bridge::spawn_ipc_server(async_runtime.executor(), std::move(config));
    };
    steps.create_tray = [&] { return parts.menus->create_tray(); };
    steps.build_menu = [&] { return parts.menus->install_application_menu(); };
    if (auto set_up = run_setup_hook(state, shortcuts, steps); !set_up) {
        common::log_error("Failed to setup app: " + set_up.error());
        std::cerr << "Failed to setup app: " << set_up.error() << '\n';
        shell.exit_now(kFatalStatus);
    }
}

#if CORVANE_AUTOMATION
// The program's clock as a check script sees it. From the script's first probe of the
// auto-lock on, the monotonic reading stands still but for the script's advances, and each
// probe looks once as the checker does, so the script shows what its input does to the idle
// time without waiting out either the time-out or the checker's period. The calendar time
// goes on as the system's.
class ScriptedClock final : public common::Clock {
public:
    common::Timestamp now() const override { return system_.now(); }
    common::MonotonicInstant monotonic() const override {
        const std::lock_guard lock(mutex_);
        return held_ ? *held_ : system_.monotonic();
    }
    void advance(std::uint64_t seconds) {
        const std::lock_guard lock(mutex_);
        if (!held_) held_ = system_.monotonic();
        *held_ += std::chrono::seconds(seconds);
    }

private:
    common::SystemClock system_;
    mutable std::mutex mutex_;
    std::optional<common::MonotonicInstant> held_;
};

std::function<std::string(std::uint64_t)> auto_lock_probe(AppState& state, Shell& shell,
                                                          std::shared_ptr<ScriptedClock> clock) {
    return [&state, &shell, clock = std::move(clock)](std::uint64_t advance) {
        clock->advance(advance);
        const bool locked = check_auto_lock(*state.auto_lock(), state, shell);
        common::json::Writer out;
        out.begin_object();
        out.key("idle");
        out.integer(static_cast<std::int64_t>(state.auto_lock()->idle_secs()));
        out.key("locked");
        out.boolean(locked);
        out.key("unlocked");
        out.boolean(state.session()->is_unlocked());
        out.end_object();
        return out.take_string();
    };
}
#endif

}  // namespace

int run(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    install_panic_hook();
    // The program's one clock, read by everything that tells the time.
#if CORVANE_AUTOMATION
    const auto scripted_clock = std::make_shared<ScriptedClock>();
    const std::shared_ptr<const common::Clock> clock = scripted_clock;
#else
    const std::shared_ptr<const common::Clock> clock = std::make_shared<common::SystemClock>();
#endif
    init_tracing(*clock);

    Arguments arguments = split_arguments(argc, argv);
    std::vector<std::string>& links = arguments.links;
    std::vector<char*>& options = arguments.options;

#if CORVANE_AUTOMATION
    auto automation_options =
        platform::parse_automation_options(static_cast<int>(options.size() - 1), options.data());
    if (!automation_options) {
        std::cerr << "corvane-desktop: " << automation_options.error() << '\n';
        return 2;
    }
#endif

    if (!platform::open_display()) {
        std::cerr << platform::kNoDisplayMessage;
        return 1;
    }

    const auto folder = data_dir();
    if (!folder) {
        std::cerr << "corvane-desktop: " << folder.error() << '\n';
        return 1;
    }

    // The managed state, each once: every command and hook finds it by type.
    AppState state(*folder, linux_keychain_services(), clock);
    // Made here, on the main thread, which is what the clipboard's jobs and the passkey
    // ceremonies' requests run on.
    const std::shared_ptr<os::ClipboardThread> main_thread = platform::gtk_clipboard_thread();
    state.clipboard()->install(platform::gtk_clipboard_backend(), main_thread);
    GlobalShortcutStatusState shortcuts;
    LifecycleState lifecycle;

    AsyncRuntime async_runtime;
    std::optional<AppContext> context = build_context_on_own_thread(*folder);
    if (!context) return kFatalStatus;

    std::unique_ptr<platform::DesktopShell> shell;
    ShellForwarder shell_forwarder;

    install_passkey_platform(state, main_thread, shell, shell_forwarder);

    CommandServices services{state,     *state.auto_lock(), lifecycle,
                             shortcuts, shell_forwarder,    async_runtime.executor()};
    const CommandTable table(commands::command_rows());
    Dispatcher dispatcher(table, services);

    platform::DesktopShell::Hooks hooks =
        program_hooks(dispatcher, state, shell_forwarder, async_runtime, *folder);
    ReadyParts ready_parts;
    hooks.ready = [&] {
        start_when_ready(ready_parts, *shell, state, shell_forwarder, shortcuts, async_runtime,
                         *folder);
    };

    context->shell.console_to_stdout = false;
#if CORVANE_AUTOMATION
    std::unique_ptr<platform::Automation> automation;
    if (*automation_options) {
        automation = std::make_unique<platform::Automation>(**automation_options, started);
        automation->add_hooks(hooks);
        automation->set_auto_lock_probe(auto_lock_probe(state, shell_forwarder, scripted_clock));
        automation->set_tray_menu([&ready_parts]() -> GtkMenu* {
            return ready_parts.menus ? ready_parts.menus->tray_menu() : nullptr;
        });
        automation->set_shortcut_press([&ready_parts](std::string_view accelerator) {
            const auto* grab =
                static_cast<const ScriptedShortcuts*>(ready_parts.global_shortcuts.get());
            return grab != nullptr && grab->press(accelerator);
        });
        context->shell.console_to_stdout = true;
    }
#endif
    (void)started;

    shell = std::make_unique<platform::DesktopShell>(std::move(context->shell), *context->assets,
                                                     lifecycle, std::move(hooks));
    if (shell->application() == nullptr) {
        std::cerr << "error while building Corvane\n";
        return kFatalStatus;
    }
    shell_forwarder.target = shell.get();
#if CORVANE_AUTOMATION
    if (automation) automation->attach(*shell);
#endif

    // The main loop gives up the single-instance name as it ends, so a restarted copy
    // becomes the first instance again.
    const int status = shell->run(links);
    const bool restart_requested = shell->restart_requested();
    platform::close_main_loop();
    ready_parts.lock_observers.reset();
    ready_parts.global_shortcuts.reset();
    shell_forwarder.target = nullptr;
    shell_forwarder.menus = nullptr;
    async_runtime.stop();
    // Before the application they draw into goes.
    ready_parts.menus.reset();
    shell.reset();
    // The log writer's queue is written out before the process ends or is replaced.
    common::flush_log();
    // The links were opened already; a restarted copy does not open them again.
    if (restart_requested) restart(options.data());
    return status;
}

}  // namespace corvane::desktop
