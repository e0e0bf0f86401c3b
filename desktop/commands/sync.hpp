// The cloud sync commands and their background tasks: the device list, renaming and
// revoking a device; the re-authentication mark set when the service no longer
// accepts this device's credentials; the sync commands with the status events; and
// the notification listener and periodic sync that run while a cloud session lasts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/json/declare.hpp"
#include "core/core_error.hpp"
#include "core/sync/sync_cycle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "runtime/auth_error.hpp"
#include "storage/database.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// ---- Devices

struct DeviceDto {
    std::string id;
    std::string name;
    std::string device_type;
    std::optional<std::string> last_sync;  // null: never synced
    bool is_current = false;
};

AppError map_device_auth_error(const runtime::AuthError& error);

boost::asio::awaitable<AppResult<std::vector<DeviceDto>>> list_cloud_devices(AppState& state);
boost::asio::awaitable<AppResult<void>> rename_cloud_device(AppState& state, std::string device_id,
                                                            std::string name);
boost::asio::awaitable<AppResult<void>> revoke_cloud_device(AppState& state, std::string device_id);

// ---- The re-authentication mark

// The service no longer accepts this device's session: the WebSocket client stops,
// the configuration goes (which ends the listener and the periodic sync at their next
// event or tick), the vault settings forget the refresh token and record the mark,
// and the marker file is written. Every failure inside is ignored.
void mark_cloud_reauth_required(AppState& state);

// For the key-generation mismatch only (the master password changed elsewhere): logs,
// marks as above and emits "force-reauth" {"reason":"key_generation_mismatch"}; true
// then. Any other error: false, nothing done.
bool handle_key_generation_mismatch(Shell& shell, AppState& state, const core::CoreError& error);

// For an expired session only (the service refused this device's tokens): marks as
// above and emits "sync-auth-expired"; true then. Any other error: false, nothing done.
bool handle_auth_expired(Shell& shell, AppState& state, const core::CoreError& error);

// ---- Sync commands and status events

struct SyncResultDto {
    std::uint64_t items_pulled = 0;
    std::uint64_t items_pushed = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t auto_merged = 0;
};

struct SyncStatusDto {
    std::string state;
    std::optional<std::string> server_url;
    std::optional<std::string> last_sync;
    std::uint64_t pending_changes = 0;
    std::optional<std::string> error_message;
};

// "sync-status-changed" with {"error_message", "state"} from one status snapshot.
void emit_sync_state(Shell& shell, const core::sync::SyncManager& sync);

// Empties "cloud_server_url", "cloud_device_id", "cloud_refresh_token" and
// "cloud_needs_reauth" in one transaction: all four or none.
core::CoreResult<void> clear_cloud_settings(storage::Database& db);

// One full cycle on the command layer's blocking pool, as every caller runs it (the
// sync command, the periodic task, the first sync of a sign-in).
boost::asio::awaitable<core::CoreResult<core::sync::SyncResult>> run_sync_cycle(AppState& state);

boost::asio::awaitable<AppResult<SyncResultDto>> sync_now(Shell& shell, AppState& state);
boost::asio::awaitable<AppResult<void>> cloud_logout(AppState& state);
SyncStatusDto get_sync_status(AppState& state);

// ---- The notification listener and the periodic sync

// The periodic sync's period and first tick.
inline constexpr std::chrono::seconds kBackgroundSyncPeriod{30};

// Both bind to the configuration generation current when they start and end by
// themselves once it has moved on; neither keeps a handle.
void start_ws_event_listener(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                             common::async::Receiver<core::sync::WsEvent> events);
void start_background_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                           std::chrono::milliseconds period = kBackgroundSyncPeriod);

// What a new cloud session starts, in this order: the WebSocket client on
// `server_url` with a fresh event channel (the manager's current access token as
// its token source), the listener on that channel, the periodic sync. Shell and
// state must outlive the tasks (they live as long as the async runtime).
void start_cloud_session_tasks(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                               std::string_view server_url);

// This family's rows of the command table.
std::span<const CommandRow> sync_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::DeviceDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::SyncResultDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::SyncStatusDto);
