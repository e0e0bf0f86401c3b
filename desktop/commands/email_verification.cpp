#include "desktop/commands/email_verification.hpp"

#include "desktop/ipc/command.hpp"

#include <utility>

#include "core/account/account_store.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<void>> resend_verification_email(AppState& state) {
    auto config = state.sync_manager()->get_config();
    if (!config) co_return std::unexpected(AppError::session_locked("Cloud sync not configured"));
    const core::rest::Transport& client = *state.http_client();
    auto sent = co_await on_blocking_pool([&] {
        return core::rest::resend_verification(client, config->server_url,
                                               config->access_token.view());
    });
    // Both failures (no answer, a refusal) are network errors with the request's own text.
    if (!sent) co_return std::unexpected(AppError::network_error(std::move(sent.error().message)));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> verify_email(AppState& state, std::string code) {
    auto meta = core::account::AccountStore(state.data_dir()).load();
    if (!meta) co_return std::unexpected(AppError::invalid_input("无本地账户，无法验证邮箱"));
    const sync_protocol::VerifyEmailRequest body{.code = std::move(code),
                                                 .email = std::move(meta->email)};
    const std::string base = core::rest::builtin_api_base();
    const core::rest::Transport& client = *state.http_client();
    auto sent =
        co_await on_blocking_pool([&] { return core::rest::verify_email(client, base, body); });
    if (!sent) {
        auto& failure = sent.error();
        if (failure.failure == core::rest::EndpointFailure::Transport)
            co_return std::unexpected(AppError::network_error(std::move(failure.message)));
        co_return std::unexpected(AppError::invalid_input(std::move(failure.message)));
    }
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> email_verification_command_rows() {
    using enum CommandKind;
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
