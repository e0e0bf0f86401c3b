// The critical-update gate's commands and the update metadata the interface reads: the
// interface engages the gate when the manifest calls an update critical, asks for
// read-only access when the manifest permits it, and releases the gate when a later
// check no longer demands the update. Both changes re-read the manifest first.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

inline constexpr std::string_view kOnlyMainSelectsPolicy =
    "Only the main window can select update policy";
inline constexpr std::string_view kWithdrawnUnconfirmed =
    "Unable to confirm withdrawn update policy";
inline constexpr std::string_view kStillRequiresInstall =
    "The current security update still requires installation";
inline constexpr std::string_view kEmergencyUnconfirmed =
    "Unable to confirm emergency access policy";
inline constexpr std::string_view kNoEmergencyAccess =
    "This security update does not permit local emergency access";

// Engages the gate and ends what reaches the cloud or holds a copy (the passkey ceremony,
// the WebSocket, the sync configuration, the owned clipboard copy, the pending save
// candidates); the vault session stays unlocked and no event is sent.
AppResult<void> block_for_critical_update(std::string_view window, AppState& state);
// Clears the gate when the manifest no longer demands the update; answers read-only mode.
boost::asio::awaitable<AppResult<bool>> release_critical_update_gate(AppState& state);
// Switches from the gate to read-only mode when the critical manifest permits it.
boost::asio::awaitable<AppResult<void>> enable_update_emergency_access(AppState& state);
// True exactly in read-only mode with the gate not engaged.
bool get_update_recovery_state(AppState& state);
// The manifest's metadata, or null; a failure is its plain text.
boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>>
get_update_metadata(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> update_command_rows();

}  // namespace corvane::desktop::commands
