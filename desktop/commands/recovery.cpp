/*
 * Regains an account from an e-mail and a recovery code, in one step or in two. The first command
 * normalises its input, empties the pending slot and runs the shared recovery; when that asks for
 * a second factor and none was given, the inputs are parked in the slot with an expiry. The second
 * command takes them out again through retry_parked and repeats the same recovery with the typed
 * factor. The slot belongs to AppState, and its mutex is held just while the value is swapped, not
 * while a recovery runs.
 */
#include "desktop/commands/recovery.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/account/credentials.hpp"
#include "core/account/recovery.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {
namespace {

namespace account = core::account;

// The whole recovery, and the recovered vault's rows when it is open.
boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover(
    AppState& state, Shell& shell, std::string email, common::SecretString code,
    common::SecretString new_password, std::optional<common::SecretString> totp_code,
    bool overwrite) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    // The by-value parameters are this run's own, so they can be moved on here while the callers
    // keep theirs for parking or another try.
    auto recovered = co_await account::recover_with_code(
        state.account(), host, blocking_pool(executor), std::move(email), std::move(code),
        std::move(new_password), std::move(totp_code), overwrite);
    if (!recovered) co_return std::unexpected(AppError::from(std::move(recovered.error())));
    // A failed recovery has already left as an error, so success is true here. The lists stay
    // empty unless the vault was opened.
    RecoverByCodeResult answer{.success = true,
                               .email = std::move(recovered->email),
                               .secret_key_display = std::move(recovered->secret_key_display),
                               .items = {},
                               .folders = {},
                               .requires_reauth = recovered->requires_reauth};
    // Rows that cannot be collected do not fail the command: the recovery has already happened,
    // and an error would lose the secret_key_display that the answer carries.
    if (recovered->vault_open) {
        auto rows = collect_items_and_folders(*state.session());
        if (rows) {
            answer.items = std::move(rows->first);
            answer.folders = std::move(rows->second);
        }
    }
    co_return answer;
}

}  // namespace

boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code(
    Shell& shell, AppState& state, std::string email, common::SecretString recovery_code,
    common::SecretString new_password, std::optional<bool> overwrite,
    std::optional<common::SecretString> totp_code) {
    // The e-mail and code are normalised once and parked in that form, so the second step repeats
    // exactly what the first one sent.
    std::string normalized_email = account::normalize_account_email(email);
    common::SecretString code = account::normalize_recovery_code_input(recovery_code.view());
    const bool replace = overwrite.value_or(false);
    // An engaged optional counts as given even if its text is empty.
    const bool code_given = totp_code.has_value();
    auto& slot = *state.pending_recovery_code();
    // An earlier parked attempt goes first; otherwise, if this one failed for another reason, the
    // second step would complete the older attempt with its old password.
    co_await clear_pending(slot);
    // E-mail, code and password are copied, not moved, because they may still have to be parked
    // below.
    auto result = co_await recover(state, shell, normalized_email, code, new_password,
                                   std::move(totp_code), replace);
    // A first step that came with a factor is not parked, whatever its error; the caller starts
    // again with this command.
    if (!result && result.error().code() == AppErrorCode::TwoFactorRequired && !code_given) {
        // The time runs from the end of the failed run. With the slot's clock at 1000 s the
        // attempt expires at 1300 s: a second step at 1299 s still runs, one at 1300 s is refused.
        PendingRecoveryCode parked{.email = std::move(normalized_email),
                                   .recovery_code = std::move(code),
                                   .new_password = std::move(new_password),
                                   .overwrite = replace,
                                   .expires_at = slot.now() + kPendingRecoveryCodeTtl};
        co_await park_pending(slot, std::move(parked));
    }
    // The TwoFactorRequired error is returned even though the attempt was parked; it tells the
    // caller that a code is wanted.
    co_return result;
}

boost::asio::awaitable<AppResult<RecoverByCodeResult>> complete_recovery_code_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery) {
    // Another code may be tried until the parked attempt expires.
    co_return co_await retry_parked(
        *state.pending_recovery_code(), code_or_recovery,
        [&](const PendingRecoveryCode& pending, common::SecretString& factor) {
            // The parked fields are copied into the run, so retry_parked still holds a whole
            // attempt to put back after a retryable failure. It keeps its first expiry, so retries
            // do not extend it.
            return recover(state, shell, pending.email, pending.recovery_code, pending.new_password,
                           std::move(factor), pending.overwrite);
        });
}

boost::asio::awaitable<void> cancel_pending_recovery_code(AppState& state) {
    co_await clear_pending(*state.pending_recovery_code());
}

std::span<const CommandRow> recovery_command_rows() {
    using enum CommandKind;
    // Static storage keeps the returned span valid after the call. Inject and Arg entries stand in
    // the order of the command's parameters.
    static constexpr CommandRow kRows[] = {
        {"recover_with_recovery_code", Async, true,
         async_command<&recover_with_recovery_code, Inject<Shell>, Inject<AppState>,
                       Arg<"email", std::string>, Arg<"recovery_code", common::SecretString>,
                       Arg<"new_password", common::SecretString>,
                       Arg<"overwrite", std::optional<bool>>,
                       Arg<"totp_code", std::optional<common::SecretString>>>},
        {"complete_recovery_code_two_factor", Async, true,
         async_command<&complete_recovery_code_two_factor, Inject<Shell>, Inject<AppState>,
                       Arg<"code_or_recovery", common::SecretString>>},
        {"cancel_pending_recovery_code", Async, false,
         async_command<&cancel_pending_recovery_code, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

// The type_identity argument carries just the type, so this overload is chosen without a
// RecoverByCodeResult at hand.
constexpr auto json_record(std::type_identity<RecoverByCodeResult>) {
    namespace j = common::json;
    using R = RecoverByCodeResult;
    return j::record<R>(
        "RecoverByCodeResult", j::required("success", &R::success), j::required("email", &R::email),
        j::required("secret_key_display", &R::secret_key_display), j::required("items", &R::items),
        j::required("folders", &R::folders), j::required("requires_reauth", &R::requires_reauth));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RecoverByCodeResult);
