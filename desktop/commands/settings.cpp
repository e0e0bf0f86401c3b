/*
 * Serves the settings commands, which are synchronous and mostly thin steps onto state kept
 * elsewhere. Preferences go through the session to the vault's database, the auto-lock timeout
 * goes to both that database and the running timer, and the shortcut status is read from its own
 * shared state. The emergency kit is built from the account store, a key lookup and the clock, and
 * needs an unlocked session.
 */
#include "desktop/commands/settings.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_store.hpp"
#include "core/account/context.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/auto_lock.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {
namespace {

// Keeps just the message: whatever the core error's own kind was, the caller sees a
// database_error.
AppError as_database_error(const core::CoreError& error) {
    return AppError::database_error(error.message());
}

}  // namespace

AppResult<std::optional<std::string>> get_setting(AppState& state, std::string key) {
    auto value =
        state.session()->with_db([&](storage::Database& db) { return db.get_setting(key); });
    if (!value) return std::unexpected(as_database_error(value.error()));
    // Moves the inner optional out of the result, so the caller gets the optional itself and not a
    // copy of its string.
    return std::move(*value);
}

AppResult<void> set_setting(AppState& state, std::string key, std::string value) {
    auto stored =
        state.session()->with_db([&](storage::Database& db) { return db.set_setting(key, value); });
    if (!stored) return std::unexpected(as_database_error(stored.error()));
    return {};
}

AppResult<void> set_auto_lock_timeout(AppState& state, std::uint64_t seconds) {
    const std::string text = std::to_string(seconds);
    // The order matters: if the write fails, the function returns before the timer is touched, and
    // get_auto_lock_timeout still reports the old value. With 600 the text "600" is stored first,
    // then the timer is set to 600.
    auto stored = state.session()->with_db(
        [&](storage::Database& db) { return db.set_setting(kAutoLockSecondsKey, text); });
    if (!stored) return std::unexpected(as_database_error(stored.error()));
    state.auto_lock()->set_timeout_secs(seconds);
    common::log_info("Auto-lock timeout set to " + text + " seconds");
    return {};
}

// Answers from the running timer, not from the stored setting, so it needs no database access and
// cannot fail.
std::uint64_t get_auto_lock_timeout(AppState& state) { return state.auto_lock()->timeout_secs(); }

GlobalShortcutStatus get_global_shortcut_status(GlobalShortcutStatusState& shortcuts) {
    // get() hands back both flags in one call, show first and lock second; the bindings depend on
    // that order.
    const auto [show, lock] = shortcuts.get();
    return {.show_registered = show, .lock_registered = lock};
}

AppResult<EmergencyKitAnswer> build_emergency_kit(AppState& state, const SecretKeyLookup& lookup) {
    // Checked here so that a locked vault is answered as session_locked, unlike in get_setting and
    // set_setting, where it becomes a database_error. The lookup is not consulted in that case.
    if (!state.session()->is_unlocked())
        return std::unexpected(AppError::session_locked("vault is locked"));
    return from_core(
        core::account::emergency_kit_record(state.account().store(), lookup, state.clock()->now()));
}

// Supplies the lookup that build_emergency_kit leaves open: the key for the account's e-mail is
// loaded from the keychain held by the state.
AppResult<EmergencyKitAnswer> generate_emergency_kit(AppState& state) {
    return build_emergency_kit(state, [&state](std::string_view email) {
        return desktop::load_secret_key(*state.keychain(), email);
    });
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> settings_command_rows() {
    using enum CommandKind;
    // Static storage, since the span handed out refers to these rows. The shortcut status command
    // is given its own state object in place of AppState.
    static constexpr CommandRow kRows[] = {
        {"get_setting", Sync, true,
         sync_command<&get_setting, Inject<AppState>, Arg<"key", std::string>>},
        {"set_setting", Sync, true,
         sync_command<&set_setting, Inject<AppState>, Arg<"key", std::string>,
                      Arg<"value", std::string>>},
        {"get_auto_lock_timeout", Sync, false,
         sync_command<&get_auto_lock_timeout, Inject<AppState>>},
        {"set_auto_lock_timeout", Sync, true,
         sync_command<&set_auto_lock_timeout, Inject<AppState>, Arg<"seconds", std::uint64_t>>},
        {"get_global_shortcut_status", Sync, false,
         sync_command<&get_global_shortcut_status, Inject<GlobalShortcutStatusState>>},
        {"generate_emergency_kit", Sync, true,
         sync_command<&generate_emergency_kit, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// Chosen by type alone; the names given here are the JSON member names, so renaming a C++ field
// leaves them unchanged.
constexpr auto json_record(std::type_identity<GlobalShortcutStatus>) {
    namespace j = common::json;
    return j::record<GlobalShortcutStatus>(
        "GlobalShortcutStatus",
        j::required("show_registered", &GlobalShortcutStatus::show_registered),
        j::required("lock_registered", &GlobalShortcutStatus::lock_registered));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::GlobalShortcutStatus);
