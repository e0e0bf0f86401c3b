// The cloud session's work beside the commands: the re-authentication mark set when the
// service no longer accepts this device's credentials, the sync status events and the
// sync cycle, the notification listener and the periodic sync that run while a session
// lasts, the host the account protocols run in, and bringing the session back after an
// unlock without asking the user (a silent sign-in with what a password unlock derived,
// or the stored configuration after a biometric unlock); those return at once and report
// only through events and the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "core/account/context.hpp"
#include "core/account/unlock.hpp"
#include "core/core_error.hpp"
#include "core/sync/sync_cycle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {

class AppState;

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

// ---- Status events and the sync cycle

// "sync-status-changed" with {"error_message", "state"} from one status snapshot.
void emit_sync_state(Shell& shell, const core::sync::SyncManager& sync);

// "sync-updated" {"items_merged"} when a cycle brought something the interface should
// reload for (items, folders, conflicts or merges); nothing otherwise.
void emit_sync_changes(Shell& shell, const core::sync::SyncResult& result);

// One full cycle on the async runtime's blocking pool, as every caller runs it (the
// sync command, the periodic task, the first sync of a sign-in).
boost::asio::awaitable<core::CoreResult<core::sync::SyncResult>> run_sync_cycle(AppState& state);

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

// ---- The program around the account protocols

// The host of one protocol run: its events go to `shell`, its tasks run on `executor`.
class ShellAccountHost final : public core::account::AccountHost {
public:
    ShellAccountHost(Shell& shell, AppState& state, boost::asio::any_io_executor executor)
        : shell_(shell), state_(state), executor_(std::move(executor)) {}

    void stop_current_account() override;
    void key_material_ready() override;
    void start_cloud_session(std::string_view server_url) override;
    bool first_sync_refused(const core::CoreError& error) override;
    void sync_state_changed() override;
    void cloud_reauth_required() override;
    void cloud_session_replaced() override;
    void second_factor_needed() override;

private:
    Shell& shell_;
    AppState& state_;
    boost::asio::any_io_executor executor_;
};

// ---- Restoring the cloud session after an unlock

// Skipped (with "force-reauth" {"reason":"needs_reauth"}) while the account is marked
// for re-authentication; otherwise a detached task on `executor` signs in. The
// credentials are the unlock's own: no password is kept for it.
void establish_cloud_session_after_unlock(boost::asio::any_io_executor executor, Shell& shell,
                                          AppState& state,
                                          core::account::UnlockedCredentials credentials);

// Installs the stored configuration and starts a detached task on `executor` that
// renews its tokens and starts the notification client and the periodic sync.
void try_restore_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state);

}  // namespace corvane::desktop
