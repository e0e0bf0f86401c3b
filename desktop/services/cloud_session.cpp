/*
 * Keeps the desktop's cloud session running and tells the interface about it through shell events.
 * After an unlock, a stored session is renewed or a silent sign-in is tried; with a session in
 * place, a WebSocket listener and a periodic sync run as coroutines. Both are given the sync
 * manager's configuration version at the start and end when they next wake and find it changed, so
 * tasks of a replaced session stop by themselves. Errors and notices that end the session share
 * one teardown, which runs before the interface hears of them.
 */
#include "desktop/services/cloud_session.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/periodic_timer.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "core/account/cloud_restore.hpp"
#include "core/account/cloud_session.hpp"
#include "core/rest/sync.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"

namespace corvane::desktop {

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

// ---- The re-authentication mark

namespace {

// Whatever of the device's session is still running stops, and the vault forgets its
// refresh token; `marked` also records that only a new sign-in can help.
void end_cloud_session(AppState& state, bool marked) {
    // A socket left running would keep asking for tickets with a session that is gone.
    state.ws_client()->disconnect();
    // Runs whether or not the vault is open, unlike the settings below, which need the database.
    state.sync_manager()->clear();
    auto written = state.session()->with_db([&](storage::Database& db) -> core::CoreResult<void> {
        // The token is blanked first, and a failure here returns at once, so the reauth setting is
        // written only after the token is gone.
        if (auto r = db.set_setting(core::account::kCloudRefreshTokenKey, ""); !r)
            return std::unexpected(r.error());
        if (!marked) return {};
        if (auto r = db.set_setting(core::account::kCloudNeedsReauthKey, "1"); !r)
            return std::unexpected(r.error());
        return {};
    });
    (void)written;  // a locked vault keeps its settings; the marker file still records it
    if (marked) account::set_cloud_reauth(state, true);
}

}  // namespace

// Sends no event of its own; a caller that wants the interface to react emits one afterwards, with
// the reason it knows.
void mark_cloud_reauth_required(AppState& state) { end_cloud_session(state, true); }

// True means the error was of this kind and has been dealt with, so the caller stops there; false
// means nothing was touched and another handler may try. The mark is set before the event goes
// out, so an interface that reacts at once already finds the old session ended.
bool handle_key_generation_mismatch(Shell& shell, AppState& state, const core::CoreError& error) {
    if (error.kind() != core::CoreError::Kind::KeyGenerationMismatch) return false;
    common::log_warn(
        "Sync rejected: key_generation_mismatch (master password changed elsewhere) — forcing "
        "re-auth");
    mark_cloud_reauth_required(state);
    shell.emit("force-reauth", R"({"reason":"key_generation_mismatch"})");
    return true;
}

// Follows the same contract as `handle_key_generation_mismatch`. An error has a single kind, so at
// most one of the two handlers acts on it.
bool handle_auth_expired(Shell& shell, AppState& state, const core::CoreError& error) {
    if (error.kind() != core::CoreError::Kind::AuthExpired) return false;
    mark_cloud_reauth_required(state);
    shell.emit("sync-auth-expired", "null");
    return true;
}

// ---- Status events and the sync cycle

void emit_sync_state(Shell& shell, const core::sync::SyncManager& sync) {
    // State and message are taken from one `status` call, so the event does not pair the state of
    // one moment with the error of another.
    const auto status = sync.status();
    json::Value payload = json::Value::object();
    payload["state"] = std::string(core::sync::sync_state_name(status.state));
    // The key is present even when there is no error, so a receiver can clear an old message.
    payload["error_message"] = status.last_error ? json::Value(*status.last_error) : json::Value();
    shell.emit("sync-status-changed", object_text(std::move(payload)));
}

void emit_sync_changes(Shell& shell, const core::sync::SyncResult& result) {
    // The count covers received items only: a cycle that brought two folders and no items still
    // sends the event, with `items_merged` 0.
    if (brought_changes(result)) emit_sync_updated(shell, result.pull.items_received);
}

// Reports nothing to the interface; the caller emits the status and changes. The blocking pool is
// looked up from the executor the coroutine runs on, so it has to be spawned on one that
// `AsyncRuntime` knows.
boost::asio::awaitable<core::CoreResult<core::sync::SyncResult>> run_sync_cycle(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await core::sync::sync(*state.sync_manager(),
                                        AsyncRuntime::blocking_pool_of(executor));
}

// ---- The notification listener and the periodic sync

namespace {

// The WebSocket client's end of the event channel.
class ChannelSender final : public core::sync::WsEventSender {
public:
    explicit ChannelSender(common::async::Sender<WsEvent> sender) : sender_(std::move(sender)) {}
    // The result is ignored, so the WebSocket client is not told when an event could not be
    // delivered.
    void send(WsEvent event) override { (void)sender_.send(std::move(event)); }

private:
    common::async::Sender<WsEvent> sender_;
};

// Answers a change notice with a pull, not a full cycle. Success sends the status first and then,
// only if items or folders arrived, the update with its revision. On failure the two
// session-ending handlers go first; if one takes the error, its own event replaces the status
// event, and other errors are logged and shown as status.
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
    // A shared pointer held for the whole loop keeps the manager alive while the coroutine waits,
    // and the version check below stays on the same object.
    auto sync = state.sync_manager();
    // The event read past a run of notices, handled next.
    std::optional<WsEvent> behind;
    for (;;) {
        // An event set aside in the last pass goes first, which keeps the order of arrival. The
        // exchange empties the slot, so it is not handled twice.
        std::optional<WsEvent> event = std::exchange(behind, std::nullopt);
        if (!event) event = co_await events.receive();
        if (!event) co_return;
        // Checked after the wait, because the configuration may have changed during it. Without
        // this, a late forced logout from an old socket would tear down the session that replaced
        // it.
        if (sync->configuration_version() != generation) co_return;
        if (const auto* notify = std::get_if<WsEvent::SyncNotify>(&event->value)) {
            common::log_info("WS: sync_notify revision=" + std::to_string(notify->revision));
            // One pull brings every change the service holds: the notices already waiting
            // need none of their own, so a service that floods them costs a pull at a time.
            while (auto waiting = events.try_receive()) {
                if (std::holds_alternative<WsEvent::SyncNotify>(waiting->value)) continue;
                // Already taken out of the channel, so it must be kept or it would be lost. With
                // notices 5, 6 and 7 queued before a forced logout, 5 starts this branch, 6 and 7
                // are dropped, the logout is parked here, one pull runs, and the next pass handles
                // the logout.
                behind = std::move(waiting);
                break;
            }
            // Awaited in place, so pulls from this listener do not overlap and events arriving
            // meanwhile wait in the channel. The loop goes on whatever the pull's outcome.
            co_await handle_pull(shell, state);
        } else if (std::holds_alternative<WsEvent::DeviceRevoked>(event->value)) {
            common::log_warn("WS: device_revoked");
            // Only passed on to the interface; unlike the two forced cases below, this branch does
            // not end the session itself.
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
            // Shares its event name with `emit_sync_state` but carries only the connection flag,
            // so a receiver must treat a missing `state` as unchanged, not as empty.
            shell.emit("sync-status-changed", R"({"ws_connected":true})");
        } else {
            common::log_info("WS: disconnected");
            shell.emit("sync-status-changed", R"({"ws_connected":false})");
        }
    }
}

// Each round waits for a tick, checks that the session is still the one it was started for, then
// runs a full cycle. A failure that ends the session ends the loop; other failures are reported
// and tried again at the next tick.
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
            emit_sync_changes(shell, *outcome);
            continue;
        }
        common::log_debug("Background sync failed: " +
                          common::log_escape(outcome.error().message()));
        // Comes before the status events: on a mismatch the forced re-authentication event is all
        // the interface gets from this round.
        if (handle_key_generation_mismatch(shell, state, outcome.error())) co_return;
        // Sent before the expiry check below, whose teardown clears the manager this status is
        // read from.
        emit_sync_state(shell, *sync);
        // Asks for a reload although the cycle failed, and has no `items_merged`, so receivers
        // cannot rely on that field.
        shell.emit("sync-updated", "{}");
        if (handle_auth_expired(shell, state, outcome.error())) co_return;
    }
}

// Completion handler for the two long-running coroutines. A null pointer means a normal end;
// otherwise the exception is rethrown, since the pointer itself gives no access to its message.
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
    // Read here and not inside the coroutine, so a configuration change between the spawn and its
    // first step already counts as a replacement. `shell` and `state` go in by reference and must
    // outlive the coroutine.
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

// The sync manager must be configured for the new session before this call: both tasks take its
// current version as their own, and the periodic one ends at its first tick if nothing is
// configured.
void start_cloud_session_tasks(boost::asio::any_io_executor executor, Shell& shell, AppState& state,
                               std::string_view server_url) {
    auto [sender, receiver] = common::async::make_channel<WsEvent>();
    // The token callback is handed to the client, so it holds the manager weakly: it does not
    // prolong the manager's life, and gives no token once the manager is gone.
    std::weak_ptr<core::sync::SyncManager> sync = state.sync_manager();
    state.ws_client()->connect(
        {executor, &AsyncRuntime::blocking_pool_of(executor), state.sync_manager()->http_client()},
        core::rest::ws_url(server_url),
        [sync]() -> std::optional<common::SecretString> {
            auto manager = sync.lock();
            return manager ? manager->get_access_token() : std::nullopt;
        },
        std::make_unique<ChannelSender>(std::move(sender)));
    // The channel was made before the connection, so events that come in before the listener first
    // runs wait in it.
    start_ws_event_listener(executor, shell, state, std::move(receiver));
    start_background_sync(executor, shell, state);
}

// ---- The program around the account protocols

void ShellAccountHost::stop_current_account() { run_lock_sequence(state_, shell_); }

void ShellAccountHost::key_material_ready() { shell_.emit("vault-key-material-ready", "null"); }

void ShellAccountHost::start_cloud_session(std::string_view server_url) {
    start_cloud_session_tasks(executor_, shell_, state_, server_url);
}

// Reports whether the error ended the session. The handlers run in turn and the second is skipped
// if the first took the error, so one refusal sends one event; a plain network failure returns
// false and changes nothing.
bool ShellAccountHost::first_sync_refused(const core::CoreError& error) {
    return handle_key_generation_mismatch(shell_, state_, error) ||
           handle_auth_expired(shell_, state_, error);
}

void ShellAccountHost::sync_state_changed() { emit_sync_state(shell_, *state_.sync_manager()); }

void ShellAccountHost::cloud_reauth_required() { mark_cloud_reauth_required(state_); }

// Stops the old session and blanks its stored token but sets no mark, so this call does not itself
// make the next unlock demand a new sign-in.
void ShellAccountHost::cloud_session_replaced() { end_cloud_session(state_, false); }

void ShellAccountHost::second_factor_needed() {
    // The window asks for the code in place; the parked sign-in then continues.
    shell_.emit("cloud-two-factor-required", "null");
}

// ---- Restoring the cloud session after an unlock

namespace {

void go_offline(Shell& shell, AppState& state) {
    state.sync_manager()->mark_offline();
    shell.emit("sync-status-changed", R"({"state":"offline"})");
}

// The credentials are owned by the coroutine, and `host` lives in its frame, so both last through
// the awaited sign-in. `Failed` sets no mark and the next unlock tries again, whereas `Refused`
// sets it, and later unlocks stop at the check in `establish_cloud_session_after_unlock`.
boost::asio::awaitable<void> silent_sign_in(Shell& shell, AppState& state,
                                            core::account::UnlockedCredentials credentials,
                                            core::account::CloudSessionContext context) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    const auto outcome = co_await core::account::sign_in_after_unlock(
        state.account(), host, AsyncRuntime::blocking_pool_of(executor), std::move(credentials),
        context);
    switch (outcome) {
        case core::account::SilentSignIn::Failed:
            go_offline(shell, state);
            break;
        case core::account::SilentSignIn::NeedsCode:
            host.second_factor_needed();
            break;
        case core::account::SilentSignIn::Refused:
            // The service no longer takes this password: only a new sign-in can help.
            mark_cloud_reauth_required(state);
            shell.emit("force-reauth", R"({"reason":"sign_in_refused"})");
            break;
        case core::account::SilentSignIn::SignedIn:
        case core::account::SilentSignIn::Overtaken:
            break;
    }
}

boost::asio::awaitable<void> renew_restored_session(Shell& shell, AppState& state,
                                                    core::account::RestoredSession restored) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The listener and periodic sync start only once the renewal has succeeded. Otherwise the
    // coroutine ends without an event, leaving it to other code to tell the interface.
    if (!co_await core::account::renew_restored_session(
            state.account(), AsyncRuntime::blocking_pool_of(executor), restored))
        co_return;
    start_cloud_session_tasks(executor, shell, state, restored.server_url);
    shell.emit("sync-status-changed", R"({"state":"idle"})");
}

}  // namespace

void try_restore_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state) {
    // The stored session is configured within this call, and only the renewal is left to the
    // coroutine. With nothing to restore, it returns without an event.
    auto restored = core::account::configure_stored_session(state.account());
    if (!restored) return;
    boost::asio::co_spawn(executor, renew_restored_session(shell, state, std::move(*restored)),
                          boost::asio::detached);
}

void establish_cloud_session_after_unlock(boost::asio::any_io_executor executor, Shell& shell,
                                          AppState& state,
                                          core::account::UnlockedCredentials credentials) {
    const auto snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked) return;
    // Captured before the coroutine is spawned, so it describes the session as it stood at this
    // unlock and not whatever is current when the sign-in gets to run.
    const auto context =
        core::account::CloudSessionContext::capture(snapshot, *state.sync_manager());
    // Tested before the credentials are used: while the mark stands, no silent sign-in is
    // attempted and they are discarded on return.
    if (core::account::marked_for_reauth(state.account())) {
        // The mark says why when it was set for a restore or an interrupted change.
        std::string reason = state.account().store().cloud_reauth_reason();
        // An empty reason or a bare "1" says only that the mark is set, so the interface gets
        // "needs_reauth" instead; other text is passed on unchanged.
        if (reason.empty() || reason == "1") reason = "needs_reauth";
        common::log_info("Skip auto cloud-login: re-authentication needed (" + reason + ")");
        shell.emit("force-reauth", object_text(json::Value{{"reason", reason}}));
        return;
    }
    boost::asio::co_spawn(executor, silent_sign_in(shell, state, std::move(credentials), context),
                          boost::asio::detached);
}

}  // namespace corvane::desktop
