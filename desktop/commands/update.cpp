/*
 * Moves the program between open, blocked behind a critical update and read-only emergency access,
 * held as two flags in the state's update_recovery. Blocking takes effect at once, while both ways
 * out first fetch the update metadata and change nothing unless it permits. Entering the block or
 * read-only mode also ends the cloud work.
 */
#include "desktop/commands/update.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/update_recovery.hpp"

namespace corvane::desktop::commands {

namespace {

// What ends with the gate or read-only mode: nothing may reach the cloud, and no
// ceremony may run on behind it.
void end_cloud_work(AppState& state) {
    state.passkeys()->cancel_all();
    state.ws_client()->disconnect();
    // Unlike cloud_logout, this leaves the stored cloud settings in place.
    state.sync_manager()->clear();
}

}  // namespace

AppResult<void> block_for_critical_update(std::string_view window, AppState& state) {
    if (window != "main")
        return std::unexpected(AppError::invalid_input(std::string(kOnlyMainSelectsPolicy)));
    // The flag goes up first, so whoever reads it during the teardown already finds the gate
    // closed.
    state.update_recovery()->set_blocked(true);
    end_cloud_work(state);
    state.clipboard()->clear_owned();
    bridge::clear_pending_candidates(*state.live_ipc());
    return {};
}

boost::asio::awaitable<AppResult<bool>> release_critical_update_gate(AppState& state) {
    auto metadata = co_await fetch_update_metadata(state);
    if (!metadata)
        co_return std::unexpected(AppError::network_error(std::string(kWithdrawnUnconfirmed)));
    // A fetch that succeeds with no metadata passes this test, as does an update of another
    // priority, and the gate opens; a failed fetch has already returned with the gate as it was.
    if (*metadata && (*metadata)->priority == UpdatePriority::Critical)
        co_return std::unexpected(AppError::invalid_input(std::string(kStillRequiresInstall)));
    state.update_recovery()->set_blocked(false);
    // Releasing the gate does not touch the read-only flag, so the answer says whether that mode
    // is still on.
    co_return state.update_recovery()->read_only();
}

boost::asio::awaitable<AppResult<void>> enable_update_emergency_access(AppState& state) {
    auto metadata = co_await fetch_update_metadata(state);
    if (!metadata)
        co_return std::unexpected(AppError::network_error(std::string(kEmergencyUnconfirmed)));
    // With no metadata the first operand stops the test before anything is dereferenced and access
    // is refused, where the release above would open the gate.
    const bool permitted = *metadata && (*metadata)->priority == UpdatePriority::Critical &&
                           (*metadata)->critical_local_access == "read_only";
    if (!permitted)
        co_return std::unexpected(AppError::invalid_input(std::string(kNoEmergencyAccess)));
    // Read-only first, so that no reader sees both flags clear.
    state.update_recovery()->set_read_only(true);
    state.update_recovery()->set_blocked(false);
    // Repeated here because this command does not check that the block was ever set.
    end_cloud_work(state);
    co_return AppResult<void>{};
}

bool get_update_recovery_state(AppState& state) {
    // While both flags are set, as between the two writes above, this still answers false.
    return state.update_recovery()->read_only() && !state.update_recovery()->blocked();
}

// The error stays a plain string and is not made an AppError; success with an empty optional means
// there is no metadata.
boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>>
get_update_metadata(AppState& state) {
    co_return co_await fetch_update_metadata(state);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> update_command_rows() {
    using enum CommandKind;
    // CallingWindow stands first because `window` is the first parameter of
    // block_for_critical_update.
    static constexpr CommandRow kRows[] = {
        {"block_for_critical_update", Sync, false,
         sync_command<&block_for_critical_update, CallingWindow, Inject<AppState>>},
        {"get_update_recovery_state", Sync, false,
         sync_command<&get_update_recovery_state, Inject<AppState>>},
        {"release_critical_update_gate", Async, false,
         async_command<&release_critical_update_gate, Inject<AppState>>},
        {"enable_update_emergency_access", Async, false,
         async_command<&enable_update_emergency_access, Inject<AppState>>},
        {"get_update_metadata", Async, false,
         async_command<&get_update_metadata, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
