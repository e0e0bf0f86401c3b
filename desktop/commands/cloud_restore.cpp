#include "desktop/commands/cloud_restore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/api_base.hpp"
#include "core/sync/sync_cycle.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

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
    if (core::account::AccountStore(state.data_dir()).cloud_reauth_needed()) return true;
    auto setting = state.session()->with_db(
        [](storage::Database& db) { return db.get_setting(kCloudNeedsReauthKey); });
    return setting && *setting && **setting == "1";
}

boost::asio::awaitable<void> silent_sign_in(Shell& shell, AppState& state,
                                            common::SecretString password,
                                            CloudSessionContext context) {
    const auto& session = *state.session();
    const auto& sync = *state.sync_manager();
    // Captures by reference only: the frame owns what the pool reads.
    const auto source = secret_key_source(state);
    auto credentials = co_await on_blocking_pool([&] {
        return derive_master_and_auth_hash(state.data_dir(), password.view(), source,
                                           kSilentLoginMessages);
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
    common::log_warn("Auto cloud login after unlock failed: " +
                     common::log_escape(signed_in.error().display()));
    go_offline(shell, state);
}

struct StoredSession {
    std::string server_url;
    std::string device_id;
    common::SecretString refresh_token;
};

// The three settings under one hold of the lock; none when any is missing or empty.
std::optional<StoredSession> stored_session(AppState& state) {
    auto read = state.session()->with_db(
        [](storage::Database& db) -> core::CoreResult<std::optional<StoredSession>> {
            std::optional<std::string> values[3];
            const std::string_view keys[] = {kCloudServerUrlKey, kCloudDeviceIdKey,
                                             kCloudRefreshTokenKey};
            for (std::size_t i = 0; i < 3; ++i) {
                auto value = db.get_setting(keys[i]);
                if (!value) return std::unexpected(core::CoreError(value.error()));
                if (!*value || (*value)->empty()) return std::nullopt;
                values[i] = std::move(**value);
            }
            StoredSession stored{.server_url = std::move(*values[0]),
                                 .device_id = std::move(*values[1]),
                                 .refresh_token = common::SecretString(*values[2])};
            common::secure_wipe(values[2]->data(), values[2]->size());
            return stored;
        });
    if (!read) return std::nullopt;
    return std::move(*read);
}

boost::asio::awaitable<void> renew_restored_session(Shell& shell, AppState& state,
                                                    std::string server_url,
                                                    CloudSessionContext context) {
    auto& sync = *state.sync_manager();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto tokens =
        co_await core::sync::refresh_tokens(sync, AsyncRuntime::blocking_pool_of(executor));
    if (!context.is_current(*state.session(), sync)) co_return;
    if (!tokens) {
        common::log_warn("Cloud sync restore failed (token expired?): " +
                         common::log_escape(tokens.error().message()));
        sync.clear();
        co_return;
    }
    common::log_info("Cloud sync restored, token refreshed");
    (void)sync.store_refresh_token(tokens->refresh_token.view());
    start_cloud_session_tasks(executor, shell, state, server_url);
    shell.emit("sync-status-changed", R"({"state":"idle"})");
}

}  // namespace

void try_restore_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state) {
    auto& sync = *state.sync_manager();
    const auto snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked) return;
    const auto context = CloudSessionContext::capture(snapshot, sync);
    auto stored = stored_session(state);
    if (!stored) return;
    common::log_info("Restoring cloud sync to " + stored->server_url);
    std::string server_url = stored->server_url;
    if (!sync.configure_if_current({.server_url = std::move(stored->server_url),
                                    .access_token = common::SecretString(),
                                    .refresh_token = std::move(stored->refresh_token),
                                    .device_id = std::move(stored->device_id)},
                                   context.config_version, context.session_generation)) {
        return;
    }
    boost::asio::co_spawn(
        executor, renew_restored_session(shell, state, std::move(server_url), context.configured()),
        boost::asio::detached);
}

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
