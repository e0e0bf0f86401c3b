/*
 * Forwards the two verification requests to core::account with the application's account state and
 * a blocking pool built on the calling coroutine's executor. Core results come back through
 * from_core as AppResult, so this layer adds no checks of its own.
 */
#include "desktop/commands/email_verification.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/account/account_security.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<void>> resend_verification_email(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await core::account::resend_verification_email(state.account(),
                                                                          blocking_pool(executor)));
}

// The code is taken by value so that the coroutine frame owns it across suspensions; it is then
// moved on without trimming or a format check.
boost::asio::awaitable<AppResult<void>> verify_email(AppState& state, std::string code) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await core::account::verify_email(
        state.account(), blocking_pool(executor), std::move(code)));
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> email_verification_command_rows() {
    using enum CommandKind;
    // Static storage keeps the returned span valid after the call.
    static constexpr CommandRow kRows[] = {
        {"resend_verification_email", Async, true,
         async_command<&resend_verification_email, Inject<AppState>>},
        {"verify_email", Async, true,
         async_command<&verify_email, Inject<AppState>, Arg<"code", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
