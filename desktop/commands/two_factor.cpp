/*
 * Passes the interface's two-factor requests to core/account and turns the core results into
 * AppResults with from_core. Every command but the export is a coroutine that takes its own
 * executor, builds the blocking pool argument from it and awaits one step of the protocol. No step
 * is remembered here, so the interface carries what links one call to the next, such as the
 * rotation's id or the pending token.
 */
#include "desktop/commands/two_factor.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/account/account_security.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {
namespace {

namespace account = core::account;
namespace sp = sync_protocol;

}  // namespace

boost::asio::awaitable<AppResult<sp::TwoFactorStatusResponse>> two_factor_status(AppState& state) {
    // Yields the executor this coroutine runs on, without suspending it, so the pool argument is
    // built from the caller's own context and not from a global one. The coroutines below begin
    // the same way.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(
        co_await account::two_factor_status(state.account(), blocking_pool(executor)));
}

boost::asio::awaitable<AppResult<sp::TwoFactorSetupResponse>> two_factor_setup(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(
        co_await account::two_factor_setup(state.account(), blocking_pool(executor)));
}

boost::asio::awaitable<AppResult<sp::TwoFactorConfirmResponse>> two_factor_confirm(
    AppState& state, common::SecretString code) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The code is handed over by move, so `code` must not be read after this call; the same goes
    // for the passwords and tokens below.
    co_return from_core(co_await account::two_factor_confirm(
        state.account(), blocking_pool(executor), std::move(code)));
}

boost::asio::awaitable<AppResult<void>> two_factor_disable(AppState& state,
                                                           common::SecretString password) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::two_factor_disable(
        state.account(), blocking_pool(executor), std::move(password)));
}

// Answers with the same message type as two_factor_confirm, so a change to that type reaches both
// commands.
boost::asio::awaitable<AppResult<sp::TwoFactorConfirmResponse>> two_factor_regenerate(
    AppState& state, common::SecretString password) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::two_factor_regenerate(
        state.account(), blocking_pool(executor), std::move(password)));
}

// Asks for the password and a code together, where disabling and regenerating take the password
// alone. The rotation's id has to be kept by the interface, which gives it back to confirm or
// cancel the rotation.
boost::asio::awaitable<AppResult<sp::TwoFactorRotationResponse>> two_factor_start_rotation(
    AppState& state, common::SecretString password, common::SecretString code) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::two_factor_start_rotation(
        state.account(), blocking_pool(executor), std::move(password), std::move(code)));
}

// Answers with the type two_factor_status uses, so the status after the change comes with the
// reply and needs no second request.
boost::asio::awaitable<AppResult<sp::TwoFactorStatusResponse>> two_factor_confirm_rotation(
    AppState& state, std::string rotation_id, common::SecretString code) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::two_factor_confirm_rotation(
        state.account(), blocking_pool(executor), std::move(rotation_id), std::move(code)));
}

boost::asio::awaitable<AppResult<void>> two_factor_cancel_rotation(AppState& state,
                                                                   std::string rotation_id) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::two_factor_cancel_rotation(
        state.account(), blocking_pool(executor), std::move(rotation_id)));
}

boost::asio::awaitable<AppResult<sp::LoginResponse>> two_factor_verify(
    AppState& state, std::string server_url, common::SecretString pending_token,
    common::SecretString code_or_recovery, std::optional<std::string> device_name) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The server address comes from the caller and is not looked up in the state. An absent device
    // name is passed on as absent, with no default put in its place.
    co_return from_core(co_await account::two_factor_verify(
        state.account(), blocking_pool(executor), std::move(server_url), std::move(pending_token),
        std::move(code_or_recovery), std::move(device_name)));
}

AppResult<void> two_factor_export(AppState& state, std::string path,
                                  std::vector<common::SecretString> recovery_codes) {
    // Only the success of this check matters, as `cfg` is not used further. It stands before the
    // write so that without a sign-in no file is created.
    if (auto cfg = account::require_signed_in(state.account()); !cfg)
        return std::unexpected(AppError::from(std::move(cfg.error())));
    // The number and form of the codes are not checked at this level; that rule is left to this
    // call, whose refusal comes back through from_core. The write runs on the calling thread,
    // since this command is synchronous.
    return from_core(account::write_recovery_codes(path, recovery_codes));
}

std::span<const CommandRow> two_factor_command_rows() {
    using enum CommandKind;
    // Order matters most where neighbouring arguments share a type: in two_factor_start_rotation
    // the password and the code are both SecretString, as are the pending token and the code in
    // two_factor_verify, so swapping two such entries would still compile and send each to the
    // other's parameter.
    static constexpr CommandRow kRows[] = {
        {"two_factor_setup", Async, true, async_command<&two_factor_setup, Inject<AppState>>},
        {"two_factor_confirm", Async, true,
         async_command<&two_factor_confirm, Inject<AppState>, Arg<"code", common::SecretString>>},
        {"two_factor_status", Async, false, async_command<&two_factor_status, Inject<AppState>>},
        {"two_factor_verify", Async, true,
         async_command<&two_factor_verify, Inject<AppState>, Arg<"server_url", std::string>,
                       Arg<"pending_token", common::SecretString>,
                       Arg<"code_or_recovery", common::SecretString>,
                       Arg<"device_name", std::optional<std::string>>>},
        {"two_factor_disable", Async, true,
         async_command<&two_factor_disable, Inject<AppState>,
                       Arg<"password", common::SecretString>>},
        {"two_factor_regenerate", Async, true,
         async_command<&two_factor_regenerate, Inject<AppState>,
                       Arg<"password", common::SecretString>>},
        {"two_factor_export", Sync, false,
         sync_command<&two_factor_export, Inject<AppState>, Arg<"path", std::string>,
                      Arg<"recovery_codes", std::vector<common::SecretString>>>},
        {"two_factor_start_rotation", Async, true,
         async_command<&two_factor_start_rotation, Inject<AppState>,
                       Arg<"password", common::SecretString>, Arg<"code", common::SecretString>>},
        {"two_factor_confirm_rotation", Async, false,
         async_command<&two_factor_confirm_rotation, Inject<AppState>,
                       Arg<"rotation_id", std::string>, Arg<"code", common::SecretString>>},
        {"two_factor_cancel_rotation", Async, false,
         async_command<&two_factor_cancel_rotation, Inject<AppState>,
                       Arg<"rotation_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
