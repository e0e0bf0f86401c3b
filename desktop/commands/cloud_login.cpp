/*
 * Connects the sign-in commands to the account layer, which does the actual work. The three share
 * one shape: take the coroutine's executor, build a host around the shell and application state,
 * await the core call with the blocking pool and a safety snapshot, then convert the outcome. They
 * differ in what the user supplies: server, password and device name for a first sign-in, the
 * password alone for a repeated one, or a code to finish a sign-in already waiting for it.
 */
#include "desktop/commands/cloud_login.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/account/cloud_session.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login(Shell& shell, AppState& state,
                                                                std::string server_url,
                                                                common::SecretString password,
                                                                std::string device_name) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The host lives in this coroutine's frame, so it outlasts the awaited sign-in that uses it.
    ShellAccountHost host(shell, state, executor);
    // The arguments are moved into the call, so none of them may be read afterwards; the server
    // address in the answer comes from the sign-in's result.
    auto signed_in = co_await core::account::sign_in_with_password(
        state.account(), host, blocking_pool(executor), std::move(server_url), std::move(password),
        std::move(device_name), password_change::safety_snapshot());
    if (!signed_in) co_return std::unexpected(AppError::from(std::move(signed_in.error())));
    co_return cloud_login_result(std::move(*signed_in));
}

// Neither a server nor a device name is passed on, so the core call has only the account state to
// take them from.
boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_sign_in_again(
    Shell& shell, AppState& state, common::SecretString password) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    auto signed_in = co_await core::account::sign_in_again(
        state.account(), host, blocking_pool(executor), std::move(password),
        password_change::safety_snapshot());
    if (!signed_in) co_return std::unexpected(AppError::from(std::move(signed_in.error())));
    co_return cloud_login_result(std::move(*signed_in));
}

// This depends on an earlier sign-in that stopped for its second factor, since the code is the
// only new input.
boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login_two_factor(
    Shell& shell, AppState& state, common::SecretString code) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    auto signed_in = co_await core::account::complete_two_factor_sign_in(
        state.account(), host, blocking_pool(executor), std::move(code),
        password_change::safety_snapshot());
    if (!signed_in) co_return std::unexpected(AppError::from(std::move(signed_in.error())));
    co_return cloud_login_result(std::move(*signed_in));
}

std::span<const CommandRow> cloud_login_command_rows() {
    using enum CommandKind;
    // The password and code are declared as SecretString from the argument binding onwards, so
    // these rows do not route them through plain strings. The shell and application state are
    // injected and are not arguments of the interface.
    static constexpr CommandRow kRows[] = {
        {"cloud_login", Async, true,
         async_command<&cloud_login, Inject<Shell>, Inject<AppState>,
                       Arg<"server_url", std::string>, Arg<"password", common::SecretString>,
                       Arg<"device_name", std::string>>},
        {"cloud_sign_in_again", Async, true,
         async_command<&cloud_sign_in_again, Inject<Shell>, Inject<AppState>,
                       Arg<"password", common::SecretString>>},
        {"cloud_login_two_factor", Async, true,
         async_command<&cloud_login_two_factor, Inject<Shell>, Inject<AppState>,
                       Arg<"code", common::SecretString>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
