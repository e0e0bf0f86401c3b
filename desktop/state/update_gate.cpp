/*
 * Decides by name whether a command may run while a critical update is pending, and answers the
 * refused ones. The handler reads both flags from the gate, checks the name against one table, and
 * then either passes the invocation to the dispatcher or replies with an error itself.
 */
#include "desktop/state/update_gate.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "desktop/ipc/app_error.hpp"

namespace corvane::desktop {

namespace {

// The blocked allow-list first: the read-only one is it and the fifteen after it.
constexpr std::array<std::string_view, 30> kAllowedCommands = {
    "lock",
    "is_unlocked",
    "get_app_status",
    "confirm_app_exit",
    "set_unsaved_editor",
    "get_update_metadata",
    "approve_app_restart",
    "record_frontend_event",
    "update_native_language",
    "get_pending_crash_report",
    "export_diagnostic_bundle",
    "block_for_critical_update",
    "get_update_recovery_state",
    "release_critical_update_gate",
    "enable_update_emergency_access",
    // Read-only emergency mode only.
    "unlock",
    "unlock_with_biometric",
    "is_biometric_enabled",
    "is_biometric_available",
    "get_item",
    "get_vault_snapshot",
    "search_items",
    "get_setting",
    "get_auto_lock_timeout",
    "clipboard_copy",
    "get_conflicts",
    "get_sync_status",
    "get_account_email",
    "cloud_reauth_needed",
    "export_encrypted_file",
};
// The leading part of the table ends with "enable_update_emergency_access". A name added to that
// part must raise this count, or the part's last name is refused while blocked.
constexpr std::size_t kBlockedCommands = 15;

template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& names, std::size_t blocked_count,
             std::string_view name, bool blocked, bool read_only) noexcept {
    if (!blocked && !read_only) return true;
    // With both flags set the search stops after 15 names, so "unlock", the 16th, is refused; with
    // read_only alone all 30 are searched.
    const auto end = names.begin() + static_cast<std::ptrdiff_t>(blocked ? blocked_count : N);
    return std::find(names.begin(), end, name) != end;
}

}  // namespace

bool access_command_allowed(std::string_view command, bool blocked, bool read_only) noexcept {
    return allowed(kAllowedCommands, kBlockedCommands, command, blocked, read_only);
}

bool guard_handler(Dispatcher& dispatcher, const UpdateRecoveryState& gate,
                   Invocation& invocation) {
    if (access_command_allowed(invocation.command, gate.blocked(), gate.read_only()))
        return dispatcher.dispatch(invocation);
    invocation.reply.error(AppError::invalid_input(std::string(kUpdateGateMessage)).to_json());
    // A refusal counts as handled, since the reply has been sent.
    return true;
}

}  // namespace corvane::desktop
