// The cloud sync commands: the device list, renaming and revoking a device, and the sync
// commands. Their background tasks and events are the cloud session's
// (desktop/services/cloud_session.hpp).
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

// Empties "cloud_server_url", "cloud_device_id", "cloud_refresh_token" and
// "cloud_needs_reauth" in one transaction: all four or none.
core::CoreResult<void> clear_cloud_settings(storage::Database& db);

boost::asio::awaitable<AppResult<SyncResultDto>> sync_now(Shell& shell, AppState& state);
boost::asio::awaitable<AppResult<void>> cloud_logout(AppState& state);
SyncStatusDto get_sync_status(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> sync_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::DeviceDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::SyncResultDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::SyncStatusDto);
