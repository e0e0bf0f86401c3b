/*
 * Offers the master password change to the interface in two ways. The whole change runs through
 * the core with a host built on the shell and the state, then removes the biometric key, tells the
 * interface and answers with the new wrapped key and counters. The raw steps each forward one
 * request to the core on the blocking pool and convert its answer. They leave the order of init,
 * batches and commit or abort to the caller, who passes the session id to each step after init.
 */
#include "desktop/commands/master_password_change.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "core/account/master_password.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

namespace account = core::account;
namespace sp = sync_protocol;

boost::asio::awaitable<AppResult<MasterPasswordChangeResult>> master_password_change(
    Shell& shell, AppState& state, common::SecretString old_password,
    common::SecretString new_password) {
    // The coroutine's own executor serves both the host and the choice of blocking pool, so
    // callers pass none in.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The host lives in this coroutine's frame and the change is awaited here, so the reference
    // given to the core stays valid until the change has ended.
    ShellAccountHost host(shell, state, executor);
    auto changed = co_await account::change_master_password(
        state.account(), host, blocking_pool(executor), password_change::safety_snapshot(),
        std::move(old_password), std::move(new_password));
    // A failure leaves before the steps below, so the biometric key stays and no event goes out.
    if (!changed) co_return std::unexpected(AppError::from(std::move(changed.error())));
    // Biometric support may be absent, hence the test. The result of the deletion is dropped
    // because the password has already changed: an error returned now would report a finished
    // change as failed.
    if (const auto& biometric = state.biometric()) {
        // Its sealed copies left the account file with the change; a stale key only waits.
        (void)biometric->delete_key(os::kKeychainService, changed->email);
    }
    shell.emit("master-password-changed", "null");
    common::log_info("Master password changed; older backups still open with the old password");
    co_return MasterPasswordChangeResult{
        .items_uploaded = changed->items_uploaded,
        .key_generation = changed->key_generation,
        .new_enc_vault_key_b64 = common::base64_encode(changed->new_enc_vault_key),
        .new_revision = changed->new_revision};
}

boost::asio::awaitable<AppResult<sp::MasterPasswordChangeInitResponse>>
master_password_change_init_raw(AppState& state, sp::MasterPasswordChangeInitRequest req) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::master_password_change_init(
        state.account(), blocking_pool(executor), std::move(req)));
}

// The session id and the request are taken by value and moved on, so they live in this coroutine's
// frame and do not depend on the caller's copies while it is suspended.
boost::asio::awaitable<AppResult<sp::MasterPasswordChangeBatchResponse>>
master_password_change_batch_raw(AppState& state, std::string session_id,
                                 sp::MasterPasswordChangeBatchRequest req) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::master_password_change_batch(
        state.account(), blocking_pool(executor), std::move(session_id), std::move(req)));
}

// A commit made through this step emits no "master-password-changed" event and deletes no
// biometric key here; in this family that follow-up belongs to master_password_change.
boost::asio::awaitable<AppResult<sp::MasterPasswordChangeCommitResponse>>
master_password_change_commit_raw(AppState& state, std::string session_id) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::master_password_change_commit(
        state.account(), blocking_pool(executor), std::move(session_id)));
}

boost::asio::awaitable<AppResult<void>> master_password_change_abort(AppState& state,
                                                                     std::string session_id) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::master_password_change_abort(
        state.account(), blocking_pool(executor), std::move(session_id)));
}

std::span<const CommandRow> master_password_change_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"master_password_change", Async, true,
         async_command<&master_password_change, Inject<Shell>, Inject<AppState>,
                       Arg<"old_password", common::SecretString>,
                       Arg<"new_password", common::SecretString>>},
        {"master_password_change_init_raw", Async, true,
         async_command<&master_password_change_init_raw, Inject<AppState>,
                       Arg<"req", sync_protocol::MasterPasswordChangeInitRequest>>},
        {"master_password_change_batch_raw", Async, true,
         async_command<&master_password_change_batch_raw, Inject<AppState>,
                       Arg<"session_id", std::string>,
                       Arg<"req", sync_protocol::MasterPasswordChangeBatchRequest>>},
        {"master_password_change_commit_raw", Async, true,
         async_command<&master_password_change_commit_raw, Inject<AppState>,
                       Arg<"session_id", std::string>>},
        {"master_password_change_abort", Async, true,
         async_command<&master_password_change_abort, Inject<AppState>,
                       Arg<"session_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    // The table has static storage, so the span stays valid after the return.
    return kRows;
}

// The argument is an empty tag that selects this overload by type. The strings are the keys the
// interface sees, so a member can be renamed without changing the answer, but a key cannot.
constexpr auto json_record(std::type_identity<MasterPasswordChangeResult>) {
    namespace j = common::json;
    using R = MasterPasswordChangeResult;
    return j::record<R>("MasterPasswordChangeResult",
                        j::required("items_uploaded", &R::items_uploaded),
                        j::required("key_generation", &R::key_generation),
                        j::required("new_enc_vault_key_b64", &R::new_enc_vault_key_b64),
                        j::required("new_revision", &R::new_revision));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::MasterPasswordChangeResult);
