/*
 * Asks the core to set up a recovery code for the signed-in account and hands the code and the
 * sealed key back as the command's answer. The coroutine keeps no state between calls; the rest of
 * the code lists the command in the table and describes its answer as JSON.
 */
#include "desktop/commands/recovery_setup.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/account/recovery.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<RecoverySetupResult>> setup_recovery_code(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The core gets a blocking pool tied to this coroutine's executor.
    auto set_up =
        co_await core::account::setup_recovery_code(state.account(), blocking_pool(executor));
    if (!set_up) co_return std::unexpected(AppError::from(std::move(set_up.error())));
    // Both parts are moved out of the core's result, so the code is not left behind in a second
    // copy here.
    co_return RecoverySetupResult{.recovery_code = std::move(set_up->recovery_code),
                                  .enc_recovery_key = std::move(set_up->enc_recovery_key)};
}

std::span<const CommandRow> recovery_setup_command_rows() {
    using enum CommandKind;
    // Static, because the returned span points into it.
    static constexpr CommandRow kRows[] = {
        {"setup_recovery_code", Async, true, async_command<&setup_recovery_code, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

constexpr auto json_record(std::type_identity<RecoverySetupResult>) {
    namespace j = common::json;
    return j::record<RecoverySetupResult>(
        "RecoverySetupResult", j::required("recovery_code", &RecoverySetupResult::recovery_code),
        j::required("enc_recovery_key", &RecoverySetupResult::enc_recovery_key));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RecoverySetupResult);
