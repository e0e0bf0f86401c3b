/*
 * Runs registration and new-device sign-in as coroutine commands over the core account protocols
 * and lists them in a command table. A sign-in the service accepts at once goes straight to
 * finish_recover_account. One that needs a second factor is parked in a slot of AppState and
 * answered with an error; the completion command later takes it out of the slot and joins the same
 * finishing step. That step installs the account and then reads the vault's rows from the session
 * for the answer.
 */
#include "desktop/commands/account.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/uuid.hpp"
#include "core/account/credentials.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/state/passkey_manager.hpp"

namespace corvane::desktop::commands {
namespace {

namespace account = core::account;
namespace sp = sync_protocol;

// The sign-in's installation under a passkey ceremony's lease: a cancellation of the
// ceremony refuses it or rolls it back.
class LeaseGuard final : public account::InstallGuard {
public:
    // Keeps references only, so both the state and the LeasedInstall must outlive the guard.
    // finish_recover_account meets this by holding the LeasedInstall as a by-value parameter in
    // its coroutine frame.
    LeaseGuard(AppState& state, const LeasedInstall& leased) : state_(state), leased_(leased) {}

    core::CoreResult<void> ensure() const override {
        if (auto live = leased_.lease->ensure(); !live)
            return std::unexpected(to_core_error(live.error()));
        return {};
    }
    // Hands the step to the lease instead of running it directly, together with the session
    // generation, unlocked flag and configuration version read before the sign-in's requests.
    core::CoreResult<void> install(account::LocalInstallRequest request,
                                   const Step& step) const override {
        auto installed = leased_.lease->install(
            state_.session(), state_.sync_manager(), leased_.session.generation,
            leased_.session.unlocked, leased_.configuration_version, std::move(request),
            [&](account::LocalInstallRequest r) { return from_core(step(std::move(r))); });
        // An error from the step crosses the type boundary twice: from_core makes it an AppError
        // for the lease, and this turns it back. Codes that to_core_error does not map come out as
        // a plain "other" error with the same text.
        if (!installed) return std::unexpected(to_core_error(installed.error()));
        return {};
    }

private:
    AppState& state_;
    const LeasedInstall& leased_;
};

}  // namespace

boost::asio::awaitable<AppResult<RegisterResult>> register_account(AppState& state, Shell& shell,
                                                                   std::string email,
                                                                   common::SecretString password) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The host lives in the coroutine frame, so it stays valid while the protocol below is
    // suspended.
    ShellAccountHost host(shell, state, executor);
    auto registered = co_await account::register_account(
        state.account(), host, blocking_pool(executor), std::move(email), std::move(password));
    if (!registered) co_return std::unexpected(AppError::from(std::move(registered.error())));
    // success is true even when requires_reauth is set: the account exists, and the caller must
    // still show the Secret Key.
    co_return RegisterResult{.secret_key_display = std::move(registered->secret_key_display),
                             .success = true,
                             .requires_reauth = registered->requires_reauth};
}

boost::asio::awaitable<AppResult<UnlockResult>> recover_account(AppState& state, Shell& shell,
                                                                std::string email,
                                                                common::SecretString password,
                                                                common::SecretString secret_key,
                                                                std::optional<bool> overwrite_arg) {
    // Normalized once here, so the attempt, the parked sign-in and the final answer all carry the
    // same spelling.
    email = account::normalize_email(email);
    const bool overwrite = overwrite_arg.value_or(false);
    // A passkey ceremony still running belongs to an earlier sign-in, which this replaces.
    state.passkeys()->cancel_all();
    auto& slot = *state.pending_account_recovery();
    // Cleared before the new attempt, so that if the attempt fails, the completion command cannot
    // pick up an older sign-in.
    co_await clear_pending(slot);

    const auto executor = co_await boost::asio::this_coro::executor;
    // The e-mail and password are passed without a move because they are needed again below,
    // either for parking or for finishing.
    auto attempt = co_await account::attempt_new_device_sign_in(
        state.account(), blocking_pool(executor), email, password, secret_key, overwrite);
    if (!attempt) co_return std::unexpected(AppError::from(std::move(attempt.error())));

    if (auto* demand = std::get_if<account::TwoFactorDemand>(&attempt->outcome)) {
        // The expiry uses the slot's own clock, the one the completion compares with. Parked at
        // second 1000, the sign-in expires at 1270: a code at 1269 is still tried, one at 1270 is
        // refused.
        PendingAccountRecovery parked{
            .email = email,
            .password = password,
            .pending_token = std::move(demand->pending_token),
            .expires_at = slot.now() + kPendingSignInLifetime,
            .id = common::Uuid::new_v4(),
            .secret_key = attempt->secret_key,
            .overwrite = overwrite,
        };
        co_await park_pending(slot, std::move(parked));
        // The demand is answered as an error although the sign-in is kept; the caller goes on with
        // complete_recover_account_two_factor.
        co_return std::unexpected(
            AppError::two_factor_required(std::string(account::kTwoFactorRequired)));
    }
    account::NewDeviceSignIn sign_in{
        .email = std::move(email),
        .password = std::move(password),
        .secret_key = attempt->secret_key,
        .answer = std::move(std::get<sp::LoginResponse>(attempt->outcome)),
        .overwrite = overwrite};
    co_return co_await finish_recover_account(state, shell, std::move(sign_in));
}

boost::asio::awaitable<AppResult<UnlockResult>> complete_recover_account_two_factor(
    AppState& state, Shell& shell, common::SecretString code_or_recovery) {
    // Trimmed before the check, so a code of spaces only is refused here, before the slot is
    // locked, and the parked sign-in stays as it was.
    const common::SecretString code(account::trim_space(code_or_recovery.view()));
    if (code.view().empty())
        co_return std::unexpected(AppError::invalid_input("请输入两步验证码或恢复码"));

    const auto executor = co_await boost::asio::this_coro::executor;
    auto& slot = *state.pending_account_recovery();
    // Declared outside the locked block so that both outlive it: the installation then runs
    // without holding the slot's mutex.
    std::optional<PendingAccountRecovery> taken;
    sp::LoginResponse answer;
    {
        // Held across the request, so a cancel, a new sign-in or a second completion waits.
        auto guard = co_await slot.mutex().lock();
        auto& parked = slot.value();
        const std::string expired(account::kTwoFactorExpired);
        // Nothing parked and parked too long give the same answer, since in both cases the user
        // has to start the sign-in again.
        if (!parked) co_return std::unexpected(AppError::session_locked(expired));
        if (slot.now() >= parked->expires_at) {
            parked.reset();
            co_return std::unexpected(AppError::session_locked(expired));
        }
        // Checked again because the device may have changed while the sign-in was parked, and
        // before the code is sent to be verified. Unlike a wrong code, a refusal here drops the
        // parked sign-in.
        if (auto free = account::check_device_free(state.account(), parked->overwrite); !free) {
            parked.reset();
            co_return std::unexpected(AppError::from(std::move(free.error())));
        }
        auto verified = co_await account::verify_new_device_factor(
            state.account(), blocking_pool(executor), parked->pending_token, code);
        if (!verified) co_return std::unexpected(AppError::from(std::move(verified.error())));
        answer = std::move(*verified);
        taken = std::move(parked);
        // Moving from an optional leaves it engaged with a moved-from value, so without the reset
        // a second completion would find an emptied sign-in instead of none.
        parked.reset();
    }
    account::NewDeviceSignIn sign_in{.email = std::move(taken->email),
                                     .password = std::move(taken->password),
                                     .secret_key = taken->secret_key,
                                     .answer = std::move(answer),
                                     .overwrite = taken->overwrite};
    co_return co_await finish_recover_account(state, shell, std::move(sign_in));
}

// Waits while a completion holds the slot during its verification. If that completion has already
// taken the sign-in out, nothing is left to clear and its installation goes on, as it runs without
// a lease.
boost::asio::awaitable<void> cancel_pending_account_recovery(AppState& state) {
    // Also the passkey completion of the parked sign-in, if it is under way.
    state.passkeys()->cancel_all();
    co_await clear_pending(*state.pending_account_recovery());
}

boost::asio::awaitable<AppResult<UnlockResult>> finish_recover_account(
    AppState& state, Shell& shell, account::NewDeviceSignIn sign_in,
    std::optional<LeasedInstall> leased) {
    const auto executor = co_await boost::asio::this_coro::executor;
    ShellAccountHost host(shell, state, executor);
    // Copied first, because sign_in is moved into the protocol below and the answer still needs
    // the address.
    std::string email = sign_in.email;
    std::optional<LeaseGuard> guard;
    // Without a lease the guard stays empty and the protocol receives a null pointer, so the
    // installation runs unguarded.
    if (leased) guard.emplace(state, *leased);
    auto finished =
        co_await account::finish_new_device_sign_in(state.account(), host, blocking_pool(executor),
                                                    std::move(sign_in), guard ? &*guard : nullptr);
    if (!finished) co_return std::unexpected(AppError::from(std::move(finished.error())));

    // The account is already installed at this point; an error while reading the rows is returned
    // without undoing that.
    auto rows = collect_items_and_folders(*state.session());
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return UnlockResult{.success = true,
                           .email = std::move(email),
                           .items = std::move(rows->first),
                           .folders = std::move(rows->second)};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> account_command_rows() {
    using enum CommandKind;
    // In each row the Inject and Arg entries follow the order of the function's parameters, and
    // the quoted names are the argument names callers send, so renaming one changes the interface.
    // Static storage keeps the returned span valid after the function ends.
    static constexpr CommandRow kRows[] = {
        {"register", Async, true,
         async_command<&register_account, Inject<AppState>, Inject<Shell>,
                       Arg<"email", std::string>, Arg<"password", common::SecretString>>},
        {"recover_account", Async, true,
         async_command<&recover_account, Inject<AppState>, Inject<Shell>, Arg<"email", std::string>,
                       Arg<"password", common::SecretString>,
                       Arg<"secret_key", common::SecretString>,
                       Arg<"overwrite", std::optional<bool>>>},
        {"complete_recover_account_two_factor", Async, true,
         async_command<&complete_recover_account_two_factor, Inject<AppState>, Inject<Shell>,
                       Arg<"code_or_recovery", common::SecretString>>},
        {"cancel_pending_account_recovery", Async, false,
         async_command<&cancel_pending_account_recovery, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// The type_identity parameter carries no data; it lets argument-dependent lookup find this
// overload through RegisterResult's namespace, so the function has to stay in that namespace.
constexpr auto json_record(std::type_identity<RegisterResult>) {
    namespace j = common::json;
    return j::record<RegisterResult>(
        "RegisterResult", j::required("secret_key_display", &RegisterResult::secret_key_display),
        j::required("success", &RegisterResult::success),
        j::required("requires_reauth", &RegisterResult::requires_reauth));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RegisterResult);
