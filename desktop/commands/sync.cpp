#include "desktop/commands/sync.hpp"

#include "common/log.hpp"
#include "desktop/account_files.hpp"
#include "desktop/app_state.hpp"
#include "desktop/blocking_pool.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {

namespace {
constexpr std::string_view kCloudRefreshTokenSetting = "cloud_refresh_token";
constexpr std::string_view kCloudNeedsReauthSetting = "cloud_needs_reauth";
}  // namespace

// ---- Devices

AppError map_device_auth_error(const runtime::AuthError& error) {
    using Kind = runtime::AuthError::Kind;
    switch (error.kind()) {
        case Kind::InvalidAccountInput:
            return AppError::invalid_input(error.text());
        case Kind::Network:
            return AppError::network_error(error.text());
        case Kind::CloudAuthExpired:
        case Kind::DataDirNotConfigured:
            return AppError::auth_expired(error.message());
        case Kind::RateLimited:
            return AppError::rate_limited(error.message());
        default:
            return AppError::internal(error.message());
    }
}

boost::asio::awaitable<AppResult<std::vector<DeviceDto>>> list_cloud_devices(AppState& state) {
    auto runtime = state.runtime();
    auto devices = co_await on_blocking_pool([runtime] { return runtime->list_devices(); });
    if (!devices) co_return std::unexpected(map_device_auth_error(devices.error()));
    std::vector<DeviceDto> rows;
    rows.reserve(devices->size());
    for (auto& device : *devices) {
        rows.push_back(DeviceDto{.id = std::move(device.id),
                                 .name = std::move(device.name),
                                 .device_type = std::move(device.device_type),
                                 .last_sync = std::move(device.last_sync),
                                 .is_current = device.is_current});
    }
    co_return rows;
}

boost::asio::awaitable<AppResult<void>> rename_cloud_device(AppState& state, std::string device_id,
                                                            std::string name) {
    auto runtime = state.runtime();
    auto renamed = co_await on_blocking_pool(
        [&] { return runtime->rename_device(device_id, name); });
    if (!renamed) co_return std::unexpected(map_device_auth_error(renamed.error()));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> revoke_cloud_device(AppState& state,
                                                            std::string device_id) {
    auto runtime = state.runtime();
    auto revoked = co_await on_blocking_pool([&] { return runtime->revoke_device(device_id); });
    if (!revoked) co_return std::unexpected(map_device_auth_error(revoked.error()));
    co_return AppResult<void>{};
}

// ---- The re-authentication mark

void mark_cloud_reauth_required(AppState& state) {
    // A socket left running would keep asking for tickets with a session that is gone.
    state.ws_client()->disconnect();
    state.sync_manager()->clear();
    auto written = state.session()->with_db([](storage::Database& db) -> core::CoreResult<void> {
        if (auto r = db.set_setting(kCloudRefreshTokenSetting, ""); !r) return std::unexpected(r.error());
        if (auto r = db.set_setting(kCloudNeedsReauthSetting, "1"); !r) return std::unexpected(r.error());
        return {};
    });
    (void)written;  // a locked vault keeps its settings; the marker file still records it
    account::set_cloud_reauth(state, true);
}

bool handle_key_generation_mismatch(Shell& shell, AppState& state, const core::CoreError& error) {
    if (error.kind() != core::CoreError::Kind::KeyGenerationMismatch) return false;
    common::log_warn(
        "Sync rejected: key_generation_mismatch (master password changed elsewhere) — forcing "
        "re-auth");
    mark_cloud_reauth_required(state);
    shell.emit("force-reauth", R"({"reason":"key_generation_mismatch"})");
    return true;
}

}  // namespace corvane::desktop::commands
