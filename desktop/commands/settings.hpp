// The settings commands: the vault's key/value preferences, the auto-lock timeout, the
// global shortcuts' registration status and the emergency kit record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "common/json/declare.hpp"
#include "core/account/emergency_kit.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/shortcut_status.hpp"

namespace corvane::desktop::commands {

// Written by set_auto_lock_timeout for the interface; the backend never reads it back.
inline constexpr std::string_view kAutoLockSecondsKey = "auto_lock_seconds";

struct GlobalShortcutStatus {
    bool show_registered = false;
    bool lock_registered = false;
};

// The emergency kit record is the account's (core/account/emergency_kit.hpp).
using EmergencyKitAnswer = core::account::EmergencyKit;

// Every session failure, a locked vault included, is a database_error with its text.
AppResult<std::optional<std::string>> get_setting(AppState& state, std::string key);
AppResult<void> set_setting(AppState& state, std::string key, std::string value);
// Stores the value first; the running timeout changes only once that succeeded.
AppResult<void> set_auto_lock_timeout(AppState& state, std::uint64_t seconds);
std::uint64_t get_auto_lock_timeout(AppState& state);
GlobalShortcutStatus get_global_shortcut_status(GlobalShortcutStatusState& shortcuts);

// The Secret Key comes from `lookup`; the command reads this device's keychain.
AppResult<EmergencyKitAnswer> build_emergency_kit(AppState& state, const SecretKeyLookup& lookup);
AppResult<EmergencyKitAnswer> generate_emergency_kit(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> settings_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::GlobalShortcutStatus);
