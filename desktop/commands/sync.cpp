/*
 * Answers the interface's cloud requests: the device list and its edits go through the runtime on
 * the blocking pool, while syncing, signing out and the status work on the state's sync manager.
 * Commands that can fail turn the lower layer's error into an AppError before returning, so the
 * interface meets one shape of error. The row table binds command names to these functions and
 * their arguments, and the JSON records after it fix the field names under which the results are
 * sent.
 */
#include "desktop/commands/sync.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include "common/log.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/services/cloud_session.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "runtime/corvane_runtime.hpp"
#include "runtime/device_list.hpp"

namespace corvane::desktop::commands {

// ---- Devices

AppError map_device_auth_error(const runtime::AuthError& error) {
    using Kind = runtime::AuthError::Kind;
    // Several kinds fold into one answer: a data directory that is not configured is reported as
    // an expired sign-in, just like a real expiry, and a kind not named here, including one added
    // later, becomes an internal error. The first two answers carry text(), the others message().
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
    // The lambda borrows `runtime` from the coroutine frame, which relies on the await not
    // resuming before the call has run.
    auto devices = co_await on_blocking_pool([&] { return runtime->list_devices(); });
    if (!devices) co_return std::unexpected(map_device_auth_error(devices.error()));
    std::vector<DeviceDto> rows;
    rows.reserve(devices->size());
    for (auto& device : *devices) {
        // The strings are moved out because `devices` is local and not read again; that is why the
        // loop takes a mutable reference, as a const one would quietly copy them.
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
    // The id and the name are parameters by value, so they live in the coroutine frame across the
    // suspension and the pool's lambda can borrow them. Taken by reference, they could be gone by
    // the time it runs.
    auto renamed =
        co_await on_blocking_pool([&] { return runtime->rename_device(device_id, name); });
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

}  // namespace corvane::desktop::commands

// ---- Sync commands and status events

namespace corvane::desktop::commands {

core::CoreResult<void> clear_cloud_settings(storage::Database& db) {
    auto transaction = db.begin_deferred();
    if (!transaction) return std::unexpected(core::CoreError::other(transaction.error().message()));
    for (const std::string_view key :
         {kCloudServerUrlKey, kCloudDeviceIdKey, kCloudRefreshTokenKey, kCloudNeedsReauthKey}) {
        // Returning from here skips the commit, so when the third key fails the first two are not
        // kept either. This error is converted as it is, while those of beginning and committing
        // are reduced to their message.
        if (auto set = db.set_setting(key, ""); !set)
            return std::unexpected(core::CoreError(set.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(core::CoreError::other(committed.error().message()));
    }
    return {};
}

boost::asio::awaitable<AppResult<SyncResultDto>> sync_now(Shell& shell, AppState& state) {
    auto& sync = *state.sync_manager();
    // Checked before anything runs, so without a configuration the answer is an error and no event
    // is emitted.
    if (!sync.is_configured())
        co_return std::unexpected(AppError::internal("Cloud sync not configured"));
    auto outcome = co_await run_sync_cycle(state);
    // Emitted before the outcome is looked at, so the interface learns the manager's state after a
    // failed cycle as well as after a good one.
    emit_sync_state(shell, sync);
    if (!outcome) {
        shell.emit("sync-updated", "{}");
        // Both handlers are called for every failed cycle, whatever the kind of error, and must
        // come before the conversion below, which moves the error away and would leave them an
        // emptied one.
        handle_key_generation_mismatch(shell, state, outcome.error());
        handle_auth_expired(shell, state, outcome.error());
        co_return std::unexpected(AppError::from(std::move(outcome.error())));
    }
    emit_sync_changes(shell, *outcome);
    // The pulled count is what the pull received; the other three are the cycle's own totals.
    co_return SyncResultDto{.items_pulled = outcome->pull.items_received,
                            .items_pushed = outcome->items_pushed,
                            .conflicts = outcome->conflicts,
                            .auto_merged = outcome->auto_merged};
}

boost::asio::awaitable<AppResult<void>> cloud_logout(AppState& state) {
    auto session = state.session();
    // The stored settings go first: if clearing them fails, the command returns with the socket
    // and the sync manager untouched, so the running state still matches what is stored.
    auto cleared = co_await on_blocking_pool([&] {
        return session->with_db([](storage::Database& db) { return clear_cloud_settings(db); });
    });
    if (!cleared) co_return std::unexpected(AppError::from(std::move(cleared.error())));
    state.ws_client()->disconnect();
    state.sync_manager()->clear();
    desktop::account::set_cloud_reauth(state, false);
    common::log_info("Cloud sync disconnected");
    co_return AppResult<void>{};
}

SyncStatusDto get_sync_status(AppState& state) {
    const auto& sync = *state.sync_manager();
    auto status = sync.status();
    auto config = sync.get_config();
    // A null server address means that sync is not configured; the other fields are filled all the
    // same, so the status can be asked for at any time. `status` is a local copy, and moving out
    // of it leaves the manager as it was.
    return SyncStatusDto{.state = std::string(core::sync::sync_state_name(status.state)),
                         .server_url = config ? std::optional(config->server_url) : std::nullopt,
                         .last_sync = std::move(status.last_sync),
                         .pending_changes = status.pending_changes,
                         .error_message = std::move(status.last_error)};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> sync_command_rows() {
    using enum CommandKind;
    // Static because the returned span points into it after the function has ended, and constexpr
    // so that the check below can run while compiling. The Inject and Arg entries follow the
    // parameter order of the function they bind.
    static constexpr CommandRow kRows[] = {
        {"rename_cloud_device", Async, true,
         async_command<&rename_cloud_device, Inject<AppState>, Arg<"device_id", std::string>,
                       Arg<"name", std::string>>},
        {"revoke_cloud_device", Async, true,
         async_command<&revoke_cloud_device, Inject<AppState>, Arg<"device_id", std::string>>},
        {"list_cloud_devices", Async, true, async_command<&list_cloud_devices, Inject<AppState>>},
        {"sync_now", Async, true, async_command<&sync_now, Inject<Shell>, Inject<AppState>>},
        {"cloud_logout", Async, true, async_command<&cloud_logout, Inject<AppState>>},
        {"get_sync_status", Sync, false, sync_command<&get_sync_status, Inject<AppState>>},
    };
    // A row marked Sync but built with async_command, or the reverse, stops the build here instead
    // of failing when the command is called.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// The std::type_identity parameter holds no data and only tells the overloads apart by type. The
// quoted names are what the interface sees: renaming a member leaves them alone, changing a string
// does not.
constexpr auto json_record(std::type_identity<DeviceDto>) {
    namespace j = common::json;
    return j::record<DeviceDto>("DeviceDto", j::required("id", &DeviceDto::id),
                                j::required("name", &DeviceDto::name),
                                j::required("device_type", &DeviceDto::device_type),
                                j::optional("last_sync", &DeviceDto::last_sync),
                                j::required("is_current", &DeviceDto::is_current));
}

constexpr auto json_record(std::type_identity<SyncResultDto>) {
    namespace j = common::json;
    return j::record<SyncResultDto>("SyncResultDto",
                                    j::required("items_pulled", &SyncResultDto::items_pulled),
                                    j::required("items_pushed", &SyncResultDto::items_pushed),
                                    j::required("conflicts", &SyncResultDto::conflicts),
                                    j::required("auto_merged", &SyncResultDto::auto_merged));
}

// The optional fields are exactly the struct's std::optional members; a new member that may be
// absent belongs with them.
constexpr auto json_record(std::type_identity<SyncStatusDto>) {
    namespace j = common::json;
    return j::record<SyncStatusDto>("SyncStatusDto", j::required("state", &SyncStatusDto::state),
                                    j::optional("server_url", &SyncStatusDto::server_url),
                                    j::optional("last_sync", &SyncStatusDto::last_sync),
                                    j::required("pending_changes", &SyncStatusDto::pending_changes),
                                    j::optional("error_message", &SyncStatusDto::error_message));
}

}  // namespace corvane::desktop::commands

// These match the declarations in the header and stand after the records, outside the namespace,
// hence the full type names.
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::DeviceDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SyncResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SyncStatusDto);
