/*
 * Starts the background work that reconnects the cloud account after an unlock. One entry point
 * signs in with credentials from the unlock, the other installs a stored session and renews it.
 * Both do their quick checks on the caller's thread and spawn a detached coroutine only if there
 * is something to do. Results reach the interface as events, because nobody awaits the coroutines;
 * the shell and application state are held by reference and must outlive them.
 */
#include "desktop/commands/cloud_restore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "core/account/cloud_restore.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/state/app_state.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

// The manager is marked before the event goes out, so a listener that queries the state in
// response finds it already offline.
void go_offline(Shell& shell, AppState& state) {
    state.sync_manager()->mark_offline();
    shell.emit("sync-status-changed", R"({"state":"offline"})");
}

// Credentials and context are taken by value because the caller has returned by the time this
// runs.
boost::asio::awaitable<void> silent_sign_in(Shell& shell, AppState& state,
                                            core::account::UnlockedCredentials credentials,
                                            core::account::CloudSessionContext context) {
    const auto executor = co_await boost::asio::this_coro::executor;
    CommandHost host(shell, state, executor);
    const auto outcome = co_await core::account::sign_in_after_unlock(
        state.account(), host, blocking_pool(executor), std::move(credentials), context);
    // Only the Failed outcome is shown as offline; other outcomes emit nothing from here.
    if (outcome == core::account::SilentSignIn::Failed) go_offline(shell, state);
}

boost::asio::awaitable<void> renew_restored_session(Shell& shell, AppState& state,
                                                    core::account::RestoredSession restored) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Without a successful renewal the coroutine ends quietly: no background tasks start and no
    // status event is sent.
    if (!co_await core::account::renew_restored_session(state.account(), blocking_pool(executor),
                                                        restored))
        co_return;
    start_cloud_session_tasks(executor, shell, state, restored.server_url);
    shell.emit("sync-status-changed", R"({"state":"idle"})");
}

}  // namespace

// Configuring happens before this function returns. With no stored session to install, it stops
// there and spawns nothing.
void try_restore_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state) {
    auto restored = core::account::configure_stored_session(state.account());
    if (!restored) return;
    boost::asio::co_spawn(executor, renew_restored_session(shell, state, std::move(*restored)),
                          boost::asio::detached);
}

void establish_cloud_session_after_unlock(boost::asio::any_io_executor executor, Shell& shell,
                                          AppState& state,
                                          core::account::UnlockedCredentials credentials) {
    // The vault may be locked again by now, in which case the credentials are dropped and no
    // sign-in starts.
    const auto snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked) return;
    // The context is captured here and not in the coroutine, so it describes the session and sync
    // manager as they were before the task was started.
    const auto context =
        core::account::CloudSessionContext::capture(snapshot, *state.sync_manager());
    if (core::account::marked_for_reauth(state.account())) {
        common::log_info(
            "Skip auto cloud-login: needs_reauth set (master password changed elsewhere)");
        shell.emit("force-reauth", R"({"reason":"needs_reauth"})");
        return;
    }
    boost::asio::co_spawn(executor, silent_sign_in(shell, state, std::move(credentials), context),
                          boost::asio::detached);
}

}  // namespace corvane::desktop::commands
