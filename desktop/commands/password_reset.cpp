/*
 * Resets a forgotten master password, with a pause when the account needs a second factor. A reset
 * request asks for the mail; the reset itself then runs with the token from the link. If it stops
 * because no code was given, the email, token and new password are parked in a slot of the
 * application state, where the completing command retries them with a code and the cancelling
 * command clears them. Both attempts go through one helper that calls the core.
 */
#include "desktop/commands/password_reset.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/account/credentials.hpp"
#include "core/account/password_reset.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {
namespace {

namespace account = core::account;

// The values are taken by copy or move into this coroutine's frame, so a parked reset can be tried
// without being used up. The host lives in the same frame and outlasts the awaited call.
boost::asio::awaitable<AppResult<RegisterResult>> reset_account(
    Shell& shell, AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    auto done = co_await account::reset_password(state.account(), host, blocking_pool(executor),
                                                 std::move(email), std::move(token),
                                                 std::move(new_password), std::move(totp));
    if (!done) co_return std::unexpected(AppError::from(std::move(done.error())));
    // Failures have already returned, so success is a constant here. Whether the user must sign in
    // again is the core's decision and is passed on.
    co_return RegisterResult{.secret_key_display = std::move(done->secret_key_display),
                             .success = true,
                             .requires_reauth = done->requires_reauth};
}

}  // namespace

boost::asio::awaitable<AppResult<void>> request_password_reset(AppState& state, std::string email) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return from_core(co_await account::request_password_reset(
        state.account(), blocking_pool(executor), std::move(email)));
}

boost::asio::awaitable<AppResult<RegisterResult>> reset_password(
    Shell& shell, AppState& state, common::SecretString token, std::string email,
    common::SecretString new_password, std::optional<common::SecretString> totp_code) {
    // Normalized before anything else, so that the check, the attempt and the parked copy all use
    // the same spelling of the address.
    std::string normalized_email = account::normalize_account_email(email);
    // A token of nothing but whitespace counts as missing; trimming serves this test alone and
    // does not change the token that is sent. The address is only required to contain an "@". A
    // refusal here leaves an earlier parked reset in place.
    if (account::trim_unicode_whitespace(token.view()).empty() ||
        normalized_email.find('@') == std::string::npos) {
        co_return std::unexpected(
            AppError::invalid_input("Reset link must include a valid token and account email"));
    }
    // Noted before the code is moved into the attempt below.
    const bool code_given = totp_code.has_value();
    auto& slot = *state.pending_password_reset();
    // An earlier parked reset is dropped before the new attempt, so that a code entered later
    // cannot complete the old one, even if this attempt fails.
    co_await clear_pending(slot);
    // The email, token and new password are copied and not moved, because they may have to be
    // parked afterwards.
    auto result = co_await reset_account(shell, state, normalized_email, token, new_password,
                                         std::move(totp_code));
    // Parked only when the missing code is the reason for the failure. An attempt that already
    // carried a code is not parked, nor is one that failed for another reason.
    if (!result && result.error().code() == AppErrorCode::TwoFactorRequired && !code_given) {
        PendingPasswordReset parked{.email = std::move(normalized_email),
                                    .token = std::move(token),
                                    .new_password = std::move(new_password),
                                    .expires_at = slot.now() + kPendingPasswordResetTtl};
        co_await park_pending(slot, std::move(parked));
    }
    // The two-factor error is returned even after parking; it tells the interface to ask for a
    // code.
    co_return result;
}

// The lambda borrows the shell and the state, which holds because the retry is awaited here. It
// copies the parked values, which it sees as const, so a failed code leaves them intact for the
// next try.
boost::asio::awaitable<AppResult<RegisterResult>> complete_password_reset_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery) {
    // Another code may be tried until the parked reset expires.
    co_return co_await retry_parked(
        *state.pending_password_reset(), code_or_recovery,
        [&](const PendingPasswordReset& pending, common::SecretString& factor) {
            return reset_account(shell, state, pending.email, pending.token, pending.new_password,
                                 std::move(factor));
        });
}

boost::asio::awaitable<void> cancel_pending_password_reset(AppState& state) {
    co_await clear_pending(*state.pending_password_reset());
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> password_reset_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"request_password_reset", Async, true,
         async_command<&request_password_reset, Inject<AppState>, Arg<"email", std::string>>},
        {"reset_password", Async, true,
         async_command<&reset_password, Inject<Shell>, Inject<AppState>,
                       Arg<"token", common::SecretString>, Arg<"email", std::string>,
                       Arg<"new_password", common::SecretString>,
                       Arg<"totp_code", std::optional<common::SecretString>>>},
        {"complete_password_reset_two_factor", Async, true,
         async_command<&complete_password_reset_two_factor, Inject<Shell>, Inject<AppState>,
                       Arg<"code_or_recovery", common::SecretString>>},
        {"cancel_pending_password_reset", Async, false,
         async_command<&cancel_pending_password_reset, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
