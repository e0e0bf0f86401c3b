/*
 * Runs start-up in an order that later steps lean on: the two recoveries finish before the
 * metadata migration reads and rewrites the account file, and the background services start only
 * after all three. A failed shortcut, recovery or migration save goes to the log and start-up
 * continues, while a tray or menu error goes back to the caller. A step left empty is skipped, so
 * a caller may fill in only what it has.
 */
#include "desktop/app/setup_hook.hpp"

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "desktop/os/biometric.hpp"
#include "desktop/services/backup_restore.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/shortcut_status.hpp"

namespace corvane::desktop {

namespace {

// False covers both a step that is not there and one that failed, but only the failure is logged.
// An error "taken" gives "Global show shortcut unavailable error=taken".
bool register_shortcut(const SetupSteps::Fallible& step, std::string_view warning) {
    if (!step) return false;
    auto registered = step();
    if (!registered) common::log_warn(std::string(warning) + " error=" + registered.error());
    return registered.has_value();
}

// Calling an empty std::function throws std::bad_function_call, hence the test.
void run_if_built(const std::function<void()>& step) {
    if (step) step();
}

}  // namespace

void finish_interrupted_restore(AppState& app) {
    // What was completed is logged there.
    if (auto finished = backup::finish_interrupted_restore(app.data_dir()); !finished)
        common::log_error("Interrupted restore not completed: " + finished.error());
}

void finish_interrupted_password_change(AppState& app) {
    if (auto finished = core::account::finish_interrupted_change(
            app.data_dir(), password_change::safety_snapshot());
        !finished)
        common::log_error("Interrupted master password change not completed: " + finished.error());
}

void migrate_account_metadata(AppState& app) {
    const core::account::AccountStore store(app.data_dir());
    if (!store.exists()) return;
    auto meta = store.load();
    // A failed load is tested first, so the version is read only from a real record. Version 3
    // goes on, version 4 returns.
    if (!meta || meta->version >= kCurrentAccountMetaVersion) return;
    // A missing item or an unreachable keychain does not stop the migration.
    (void)app.biometric()->delete_legacy_credential(os::kLegacyKeychainService, meta->email);
    // Raised only after the deletion: with the new version saved first, a stop in between would
    // make later starts return above and the credential would stay.
    meta->version = kCurrentAccountMetaVersion;
    if (auto saved = account::save(app, *meta); !saved) {
        // Tried again at the next start; the old file is still whole.
        common::log_warn("Account meta migration to v4 not saved: " + saved.error());
        return;
    }
    common::log_info("Account meta migrated to v" + std::to_string(kCurrentAccountMetaVersion) +
                     "; legacy biometric credential cleaned");
}

std::expected<void, std::string> run_setup_hook(AppState& app,
                                                GlobalShortcutStatusState& shortcut_status,
                                                const SetupSteps& steps) {
    const bool show =
        register_shortcut(steps.register_show_shortcut, "Global show shortcut unavailable");
    const bool lock =
        register_shortcut(steps.register_lock_shortcut, "Global lock shortcut unavailable");
    // Set once both attempts are over; a failed show shortcut does not keep the lock shortcut from
    // being tried.
    shortcut_status.set(show, lock);
    run_if_built(steps.listen_for_deep_links);
    finish_interrupted_restore(app);
    finish_interrupted_password_change(app);
    migrate_account_metadata(app);
    run_if_built(steps.start_auto_lock);
    run_if_built(steps.start_scheduled_backups);
    run_if_built(steps.install_lock_observers);
    run_if_built(steps.register_native_messaging);
    run_if_built(steps.start_local_api);
    // An absent tray counts as success. A failing one returns before the menu is built, and the
    // services started above are not stopped here.
    if (steps.create_tray) {
        if (auto tray = steps.create_tray(); !tray) return std::unexpected(tray.error());
    }
    if (steps.build_menu) {
        if (auto menu = steps.build_menu(); !menu) return std::unexpected(menu.error());
    }
    return {};
}

}  // namespace corvane::desktop
