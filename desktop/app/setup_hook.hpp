// The setup hook: run once on the main thread when the event loop is ready. It wires the
// application to the system and starts its background services, in a fixed order. Every
// step is best-effort except the tray and the application menu, whose failure ends
// start-up. The platform work of each step is handed in, so the order is testable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace corvane::desktop {

class AppState;
class GlobalShortcutStatusState;

// Account metadata of this version or later needs no migration.
inline constexpr std::uint32_t kCurrentAccountMetaVersion = 4;

struct SetupSteps {
    using Fallible = std::function<std::expected<void, std::string>()>;
    Fallible register_show_shortcut;
    Fallible register_lock_shortcut;
    std::function<void()> listen_for_deep_links;
    std::function<void()> start_auto_lock;
    // Empty where the service is not part of this build.
    std::function<void()> start_scheduled_backups;
    std::function<void()> install_lock_observers;
    std::function<void()> register_native_messaging;
    std::function<void()> start_local_api;
    Fallible create_tray;
    Fallible build_menu;
};

// Completes a restore (or its rollback) that was committed when the process stopped, before
// anything reads the live files; a failure is logged and the files are left as they are.
void finish_interrupted_restore(AppState& app);

// Completes or rolls back a master password change the process did not finish (after an
// interrupted restore, before anything reads the live files); a failure is logged and the
// files are left as they are.
void finish_interrupted_password_change(AppState& app);

// Upgrades "account.json" of version 3 or lower to version 4: deletes the legacy
// biometric credential of the account (its result ignored), saves the record with only
// the version changed and logs the migration once the save succeeded. No file, an
// unreadable one or a current one: nothing happens and nothing is said.
void migrate_account_metadata(AppState& app);

// Steps in order: show shortcut, lock shortcut (each failure a warning), the shortcut
// status, deep links, an interrupted restore completed, the account migration, auto-lock, scheduled
// backups, lock observers, native-messaging manifests, local API, tray, menu. The error of the tray
// or the menu ends the hook.
std::expected<void, std::string> run_setup_hook(AppState& app,
                                                GlobalShortcutStatusState& shortcut_status,
                                                const SetupSteps& steps);

}  // namespace corvane::desktop
