// The cloud sync commands and their background tasks: the device list, renaming and
// revoking a device; the re-authentication mark set when the service no longer
// accepts this device's credentials; the sync commands with the status events; and
// the notification listener and periodic sync that run while a cloud session lasts.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.hpp"
#include "core/core_error.hpp"
#include "desktop/app_error.hpp"
#include "desktop/command.hpp"
#include "desktop/shell.hpp"
#include "runtime/auth_error.hpp"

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

constexpr auto json_record(std::type_identity<DeviceDto>) {
    namespace j = common::json;
    return j::record<DeviceDto>("DeviceDto", j::required("id", &DeviceDto::id),
                                j::required("name", &DeviceDto::name),
                                j::required("device_type", &DeviceDto::device_type),
                                j::optional("last_sync", &DeviceDto::last_sync),
                                j::required("is_current", &DeviceDto::is_current));
}

AppError map_device_auth_error(const runtime::AuthError& error);

boost::asio::awaitable<AppResult<std::vector<DeviceDto>>> list_cloud_devices(AppState& state);
boost::asio::awaitable<AppResult<void>> rename_cloud_device(AppState& state, std::string device_id,
                                                            std::string name);
boost::asio::awaitable<AppResult<void>> revoke_cloud_device(AppState& state,
                                                            std::string device_id);

inline constexpr CommandEntry kListCloudDevices =
    async_command<&list_cloud_devices, Inject<AppState>>;
inline constexpr CommandEntry kRenameCloudDevice =
    async_command<&rename_cloud_device, Inject<AppState>, Arg<"device_id", std::string>,
                  Arg<"name", std::string>>;
inline constexpr CommandEntry kRevokeCloudDevice =
    async_command<&revoke_cloud_device, Inject<AppState>, Arg<"device_id", std::string>>;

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

}  // namespace corvane::desktop::commands
