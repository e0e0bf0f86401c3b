#include "desktop/commands/sync.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/periodic_timer.hpp"
#include "common/log.hpp"
#include "core/rest/sync.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "runtime/corvane_runtime.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// GCC 12 destroys a temporary of a co_await expression twice, so every call handed to
// the blocking pool captures by reference only; what it needs lives in the frame.

namespace corvane::desktop::commands {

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
    auto devices = co_await on_blocking_pool([&] { return runtime->list_devices(); });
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

// ---- The re-authentication mark

void mark_cloud_reauth_required(AppState& state) {
    // A socket left running would keep asking for tickets with a session that is gone.
    state.ws_client()->disconnect();
    state.sync_manager()->clear();
    auto written = state.session()->with_db([](storage::Database& db) -> core::CoreResult<void> {
        if (auto r = db.set_setting(kCloudRefreshTokenKey, ""); !r)
            return std::unexpected(r.error());
        if (auto r = db.set_setting(kCloudNeedsReauthKey, "1"); !r)
            return std::unexpected(r.error());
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

bool handle_auth_expired(Shell& shell, AppState& state, const core::CoreError& error) {
    if (error.kind() != core::CoreError::Kind::AuthExpired) return false;
    mark_cloud_reauth_required(state);
    shell.emit("sync-auth-expired", "null");
    return true;
}

}  // namespace corvane::desktop::commands

// ---- Sync commands and status events

namespace corvane::desktop::commands {

namespace {

namespace json = common::json;
using core::sync::WsEvent;

std::string object_text(json::Value object) { return json::dump(object); }

void emit_sync_updated(Shell& shell, std::uint64_t items_merged) {
    shell.emit("sync-updated", object_text(json::Value{{"items_merged", items_merged}}));
}

// A cycle brought something the interface should reload for.
bool brought_changes(const core::sync::SyncResult& result) {
    return result.pull.items_received > 0 || result.pull.folders_received > 0 ||
           result.conflicts > 0 || result.auto_merged > 0;
}

}  // namespace

void emit_sync_state(Shell& shell, const core::sync::SyncManager& sync) {
    const auto status = sync.status();
    json::Value payload = json::Value::object();
    payload["state"] = std::string(core::sync::sync_state_name(status.state));
    payload["error_message"] = status.last_error ? json::Value(*status.last_error) : json::Value();
    shell.emit("sync-status-changed", object_text(std::move(payload)));
}

core::CoreResult<void> clear_cloud_settings(storage::Database& db) {
    auto transaction = db.begin_deferred();
    if (!transaction) return std::unexpected(core::CoreError::other(transaction.error().message()));
    for (const std::string_view key :
         {kCloudServerUrlKey, kCloudDeviceIdKey, kCloudRefreshTokenKey, kCloudNeedsReauthKey}) {
        if (auto set = db.set_setting(key, ""); !set)
            return std::unexpected(core::CoreError(set.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(core::CoreError::other(committed.error().message()));
    }
    return {};
}

boost::asio::awaitable<core::CoreResult<core::sync::SyncResult>> run_sync_cycle(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await core::sync::sync(*state.sync_manager(),
                                        AsyncRuntime::blocking_pool_of(executor));
}

boost::asio::awaitable<AppResult<SyncResultDto>> sync_now(Shell& shell, AppState& state) {
    auto& sync = *state.sync_manager();
    if (!sync.is_configured())
        co_return std::unexpected(AppError::internal("Cloud sync not configured"));
    auto outcome = co_await run_sync_cycle(state);
    emit_sync_state(shell, sync);
    if (!outcome) {
        shell.emit("sync-updated", "{}");
        handle_key_generation_mismatch(shell, state, outcome.error());
        handle_auth_expired(shell, state, outcome.error());
        co_return std::unexpected(AppError::from(std::move(outcome.error())));
    }
    if (brought_changes(*outcome)) emit_sync_updated(shell, outcome->pull.items_received);
    co_return SyncResultDto{.items_pulled = outcome->pull.items_received,
                            .items_pushed = outcome->items_pushed,
                            .conflicts = outcome->conflicts,
                            .auto_merged = outcome->auto_merged};
}

boost::asio::awaitable<AppResult<void>> cloud_logout(AppState& state) {
    auto session = state.session();
    auto cleared = co_await on_blocking_pool([&] {
        return session->with_db([](storage::Database& db) { return clear_cloud_settings(db); });
    });
    if (!cleared) co_return std::unexpected(AppError::from(std::move(cleared.error())));
    state.ws_client()->disconnect();
    state.sync_manager()->clear();
    account::set_cloud_reauth(state, false);
    common::log_info("Cloud sync disconnected");
    co_return AppResult<void>{};
}

SyncStatusDto get_sync_status(AppState& state) {
    const auto& sync = *state.sync_manager();
    auto status = sync.status();
    auto config = sync.get_config();
    return SyncStatusDto{.state = std::string(core::sync::sync_state_name(status.state)),
                         .server_url = config ? std::optional(config->server_url) : std::nullopt,
                         .last_sync = std::move(status.last_sync),
                         .pending_changes = status.pending_changes,
                         .error_message = std::move(status.last_error)};
}

// ---- The notification listener and the periodic sync

namespace {

// The WebSocket client's end of the event channel.
class ChannelSender final : public core::sync::WsEventSender {
public:
    explicit ChannelSender(common::async::Sender<WsEvent> sender) : sender_(std::move(sender)) {}
    void send(WsEvent event) override { (void)sender_.send(std::move(event)); }

private:
    common::async::Sender<WsEvent> sender_;
};

boost::asio::awaitable<void> handle_pull(Shell& shell, AppState& state) {
    auto& sync = *state.sync_manager();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto outcome = co_await core::sync::pull(sync, AsyncRuntime::blocking_pool_of(executor));
    if (outcome) {
        emit_sync_state(shell, sync);
        if (outcome->items_received > 0 || outcome->folders_received > 0) {
            shell.emit("sync-updated",
                       object_text(json::Value{{"items_merged", outcome->items_received},
                                               {"revision", outcome->revision}}));
        }
        co_return;
    }
    if (handle_auth_expired(shell, state, outcome.error())) co_return;
    if (handle_key_generation_mismatch(shell, state, outcome.error())) co_return;
    common::log_warn("WS-triggered pull failed: " + common::log_escape(outcome.error().message()));
    emit_sync_state(shell, sync);
}

boost::asio::awaitable<void> listen(Shell& shell, AppState& state, std::uint64_t generation,
                                    common::async::Receiver<WsEvent> events) {
    auto sync = state.sync_manager();
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return;
        if (sync->configuration_version() != generation) co_return;
        if (const auto* notify = std::get_if<WsEvent::SyncNotify>(&event->value)) {
            common::log_info("WS: sync_notify revision=" + std::to_string(notify->revision));
            co_await handle_pull(shell, state);
        } else if (std::holds_alternative<WsEvent::DeviceRevoked>(event->value)) {
            common::log_warn("WS: device_revoked");
            shell.emit("device-revoked", "null");
        } else if (const auto* logout = std::get_if<WsEvent::ForceLogout>(&event->value)) {
            common::log_warn("WS: force_logout: " + common::log_escape(logout->reason));
            mark_cloud_reauth_required(state);
            shell.emit("force-logout", object_text(json::Value{{"reason", logout->reason}}));
        } else if (const auto* reauth = std::get_if<WsEvent::ForceReauth>(&event->value)) {
            common::log_warn("WS: force_reauth: " + common::log_escape(reauth->reason));
            mark_cloud_reauth_required(state);
            shell.emit("force-reauth", object_text(json::Value{{"reason", reauth->reason}}));
        } else if (const auto* share = std::get_if<WsEvent::ShareReceived>(&event->value)) {
            common::log_info("WS: share_received " + common::log_escape(share->share_id));
            shell.emit("share-received", object_text(json::Value{{"share_id", share->share_id}}));
        } else if (std::holds_alternative<WsEvent::Connected>(event->value)) {
            common::log_info("WS: connected");
            shell.emit("sync-status-changed", R"({"ws_connected":true})");
        } else {
            common::log_info("WS: disconnected");
            shell.emit("sync-status-changed", R"({"ws_connected":false})");
        }
    }
}

boost::asio::awaitable<void> sync_periodically(Shell& shell, AppState& state,
                                               std::uint64_t generation,
                                               std::chrono::milliseconds period) {
    auto sync = state.sync_manager();
    common::async::PeriodicTimer timer(
        co_await boost::asio::this_coro::executor,
        std::chrono::duration_cast<common::async::PeriodicTimer::duration>(period));
    for (;;) {
        if (!co_await timer.tick()) co_return;
        if (!sync->is_configured() || sync->configuration_version() != generation) co_return;
        auto outcome = co_await run_sync_cycle(state);
        if (outcome) {
            emit_sync_state(shell, *sync);
            if (brought_changes(*outcome)) emit_sync_updated(shell, outcome->pull.items_received);
            continue;
        }
        common::log_debug("Background sync failed: " +
                          common::log_escape(outcome.error().message()));
        if (handle_key_generation_mismatch(shell, state, outcome.error())) co_return;
        emit_sync_state(shell, *sync);
        shell.emit("sync-updated", "{}");
        if (handle_auth_expired(shell, state, outcome.error())) co_return;
    }
}

void log_task_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        common::log_error(std::string("Cloud background task ended: ") + e.what());
    }
}

}  // namespace

void start_ws_event_listener(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                             common::async::Receiver<WsEvent> events) {
    const std::uint64_t generation = state.sync_manager()->configuration_version();
    boost::asio::co_spawn(executor, listen(shell, state, generation, std::move(events)),
                          log_task_failure);
}

void start_background_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                           std::chrono::milliseconds period) {
    const std::uint64_t generation = state.sync_manager()->configuration_version();
    boost::asio::co_spawn(executor, sync_periodically(shell, state, generation, period),
                          log_task_failure);
}

void start_cloud_session_tasks(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                               std::string_view server_url) {
    auto [sender, receiver] = common::async::make_channel<WsEvent>();
    std::weak_ptr<core::sync::SyncManager> sync = state.sync_manager();
    state.ws_client()->connect(
        {executor, &AsyncRuntime::blocking_pool_of(executor), state.sync_manager()->http_client()},
        core::rest::ws_url(server_url),
        [sync]() -> std::optional<common::SecretString> {
            auto manager = sync.lock();
            return manager ? manager->get_access_token() : std::nullopt;
        },
        std::make_unique<ChannelSender>(std::move(sender)));
    start_ws_event_listener(executor, shell, state, std::move(receiver));
    start_background_sync(executor, shell, state);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> sync_command_rows() {
    using enum CommandKind;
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
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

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

constexpr auto json_record(std::type_identity<SyncStatusDto>) {
    namespace j = common::json;
    return j::record<SyncStatusDto>("SyncStatusDto", j::required("state", &SyncStatusDto::state),
                                    j::optional("server_url", &SyncStatusDto::server_url),
                                    j::optional("last_sync", &SyncStatusDto::last_sync),
                                    j::required("pending_changes", &SyncStatusDto::pending_changes),
                                    j::optional("error_message", &SyncStatusDto::error_message));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::DeviceDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SyncResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SyncStatusDto);
