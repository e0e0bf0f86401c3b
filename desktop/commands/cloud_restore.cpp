#include "desktop/commands/cloud_restore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "core/rest/api_base.hpp"
#include "desktop/app_state.hpp"
#include "desktop/blocking_pool.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "runtime/account_store.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

void go_offline(Shell& shell, AppState& state) {
    state.sync_manager()->mark_offline();
    shell.emit("sync-status-changed", R"({"state":"offline"})");
}

bool marked_for_reauth(AppState& state) {
    if (runtime::AccountStore(state.data_dir()).cloud_reauth_needed()) return true;
    auto setting = state.session()->with_db(
        [](storage::Database& db) { return db.get_setting(kCloudNeedsReauthKey); });
    return setting && *setting && **setting == "1";
}

boost::asio::awaitable<void> silent_sign_in(Shell& shell, AppState& state,
                                            common::SecretString password,
                                            CloudSessionContext context) {
    const auto& session = *state.session();
    const auto& sync = *state.sync_manager();
    auto credentials = co_await on_blocking_pool([data_dir = state.data_dir(),
                                                  password = std::move(password),
                                                  source = secret_key_source(state)] {
        return derive_master_and_auth_hash(data_dir, password.view(), source, kSilentLoginMessages);
    });
    if (!context.is_current(session, sync)) co_return;
    if (!credentials) {
        common::log_warn("Cannot derive credentials for cloud login: " +
                         credentials.error().display());
        go_offline(shell, state);
        co_return;
    }
    auto signed_in = co_await perform_cloud_login(
        shell, state, std::nullopt, core::rest::builtin_api_base(), std::move(credentials->email),
        std::move(credentials->auth_hash), std::move(credentials->master_key));
    if (signed_in) {
        common::log_info("Cloud session established after unlock (v1 keys loaded into session)");
        co_return;
    }
    // A moved context means a lock, another unlock or sign-in, or an establishment that
    // had installed its configuration and reported through its own events.
    if (!context.is_current(session, sync)) co_return;
    common::log_warn("Auto cloud login after unlock failed: " + signed_in.error().display());
    go_offline(shell, state);
}

}  // namespace

void establish_cloud_session_after_unlock(boost::asio::any_io_executor executor, Shell& shell,
                                          AppState& state, common::SecretString password) {
    const auto snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked) return;
    const auto context = CloudSessionContext::capture(snapshot, *state.sync_manager());
    if (marked_for_reauth(state)) {
        common::log_info(
            "Skip auto cloud-login: needs_reauth set (master password changed elsewhere)");
        shell.emit("force-reauth", R"({"reason":"needs_reauth"})");
        return;
    }
    boost::asio::co_spawn(executor, silent_sign_in(shell, state, std::move(password), context),
                          boost::asio::detached);
}

}  // namespace corvane::desktop::commands
