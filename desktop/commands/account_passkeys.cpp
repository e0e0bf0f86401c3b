/*
 * Binds each passkey exchange with the service to the state it started from and compares that
 * state again after the awaits. The signed-in commands bind to a captured Context; the
 * second-factor commands bind to the flow identifier of the parked sign-in, read under its slot's
 * mutex. Adding a passkey and completing a sign-in first begin a lease for the request id, then
 * both go the same way: availability, ceremony start, platform prompt, answer to the service.
 * Blocking REST calls run on the blocking pool while the coroutine waits, so their lambdas refer
 * to its locals. The table at the end ties command names to these functions.
 */
#include "desktop/commands/account_passkeys.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "core/account/account_passkeys.hpp"
#include "core/rest/account_passkeys.hpp"
#include "core/rest/api_base.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/services/passkey_ceremony.hpp"
#include "desktop/services/passkey_options.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/passkey_error.hpp"
#include "desktop/state/passkey_platform.hpp"
#include "desktop/state/pending_flows.hpp"

namespace corvane::desktop::commands {

namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;
using common::json::Value;
using LeasePtr = std::shared_ptr<const passkey::Lease>;

// Returned when no sign-in is parked or its time is over. kSignInChanged is for a command that
// began with a live sign-in and later finds that it or the vault session is no longer the same.
constexpr std::string_view kSignInExpired = "Two-factor session expired";
constexpr std::string_view kSignInChanged = "Two-factor session changed";

// Parses the request id before the manager is asked, so a malformed id begins nothing. The lease
// goes into a shared_ptr to const because the command and the platform operation hold it at the
// same time; it is destroyed when the last holder lets go.
AppResult<LeasePtr> begin(AppState& state, const std::string& request_id) {
    auto id = parse_uuid(request_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto lease = state.passkeys()->begin(*id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    return std::make_shared<const passkey::Lease>(std::move(*lease));
}

// The session check of the signed-in commands: the Context, then the lease if one is held.
AppResult<void> check(const passkey::Context& context, AppState& state, const LeasePtr& lease) {
    // The session is compared first, so if both the session and the lease have ended, the caller
    // gets the session's error.
    if (auto same = context.ensure(*state.session(), *state.sync_manager()); !same)
        return std::unexpected(std::move(same.error()));
    // A null lease means a command without a ceremony, such as a listing. With one, the lease has
    // its own say even when the session is unchanged.
    if (lease) return lease->ensure();
    return {};
}

// The operand order matters: rp_id and origins are dereferenced in the last operand, so their
// presence is tested before it. A service that says available but sends no origins yields false,
// and the platform is not asked.
bool usable(AppState& state, const sp::PasskeyAvailability& availability) {
    return availability.available && availability.rp_id && availability.origins &&
           passkey::available(*state.passkey_platform(), *availability.rp_id,
                              *availability.origins);
}

// The steps of a registration after its start; any failure here is followed by the
// abandon request.
boost::asio::awaitable<AppResult<void>> register_credential(AppState& state,
                                                            const passkey::Context& context,
                                                            const LeasePtr& lease,
                                                            const sp::Ceremony& ceremony,
                                                            const std::string& rp_id) {
    // Covers the await on the start request, which ended just before this coroutine was entered.
    if (auto same = check(context, state, lease); !same)
        co_return std::unexpected(std::move(same.error()));
    // The false stands for a registration; the sign-in passes true in the same place. The rp_id is
    // the one from the availability answer that this computer was found able to use.
    auto options = passkey::Options::parse(ceremony.options, false, rp_id);
    if (!options) co_return std::unexpected(std::move(options.error()));
    // A shared copy, so that the operation below owns the platform and does not reach through the
    // state while it runs.
    const std::shared_ptr<const passkey::PasskeyPlatform> platform = state.passkey_platform();
    // Platform, lease and parsed options are captured by value, so the operation refers to nothing
    // in this coroutine's frame. The cancel receiver comes from the wait that starts it.
    passkey::Context::Operation operation =
        [platform, lease, parsed = std::move(*options)](passkey::CancelReceiver stop) {
            return passkey::authorize(platform, lease, parsed, std::move(stop));
        };
    // The wait is given the session, the sync manager and the lease besides the operation. The
    // sign-in awaits authorize directly instead, since it has no Context to wait with.
    auto credential =
        co_await context.wait(state.session(), state.sync_manager(), lease, std::move(operation));
    if (!credential) co_return std::unexpected(std::move(credential.error()));
    // The vault may have been locked or the account changed while the platform call was pending,
    // so the state is compared before the credential is sent.
    if (auto same = check(context, state, lease); !same)
        co_return std::unexpected(std::move(same.error()));
    const auto executor = co_await boost::asio::this_coro::executor;
    // Uses the captured configuration, so the finish goes to the same server with the same token
    // as the start, even if the sync manager holds another configuration by now.
    auto finished = co_await core::account::finish_passkey_registration(
        state.account(), blocking_pool(executor), context.config, ceremony.ceremony_id,
        std::move(*credential));
    if (!finished) co_return std::unexpected(AppError::from(std::move(finished.error())));
    // The service has answered the finish by now, yet a changed session or an ended lease still
    // makes this an error, and the caller then sends the abandon request.
    co_return check(context, state, lease);
}

// The check above as the core steps ask it between their own steps.
core::account::StillCurrent still_current(const passkey::Context& context, AppState& state,
                                          const LeasePtr& lease) {
    // The context and the state are captured by reference and the lease by value. The callback
    // must therefore not outlive the command's Context, which lives in the coroutine frame while
    // the core step is awaited.
    return [&context, &state, lease]() -> core::CoreResult<void> {
        if (auto same = check(context, state, lease); !same)
            return std::unexpected(to_core_error(same.error()));
        return {};
    };
}

// The waiting sign-in's flow identifier and a copy of its token, while it has not expired.
struct Pending {
    // Tells which sign-in the token came from; callers compare it with the parked one after an
    // await to notice a replacement.
    common::Uuid flow;
    common::SecretString token;
};

// Returns copies, so the slot's mutex is free again when this ends and the caller's next request
// does not run under it. While complete_recover_account_passkey verifies an assertion it holds the
// same mutex, and a call here waits for it.
boost::asio::awaitable<AppResult<Pending>> pending(AppState& state) {
    auto& slot = *state.pending_account_recovery();
    auto guard = co_await slot.mutex().lock();
    const auto& parked = slot.value();
    // A missing entry and an expired one give the same error. The limit itself counts as expired:
    // with expires_at equal to now the sign-in is over.
    if (!parked || slot.now() >= parked->expires_at)
        co_return std::unexpected(AppError::auth_expired(std::string(kSignInExpired)));
    co_return Pending{.flow = parked->id, .token = parked->pending_token};
}

// Compares the unlocked flag besides the generation, so a vault locked or unlocked in between
// counts as another session. Unlike capture, this accepts a locked vault, provided it is locked in
// both snapshots.
bool same_session(const core::session::SessionSnapshot& a,
                  const core::session::SessionSnapshot& b) {
    return a.generation == b.generation && a.unlocked == b.unlocked;
}

}  // namespace

namespace account_passkeys {

// Session and configuration are read one after the other with no lock over both, so the session
// and the version are read twice. If the version is 7 at first and 8 at the second look, the
// result is the session-changed error and not a Context that mixes two states.
AppResult<passkey::Context> capture(AppState& state) {
    const core::session::SessionSnapshot first = state.session()->session_snapshot();
    if (!first.unlocked) return std::unexpected(AppError::session_locked("vault is locked"));
    // Read before the configuration, so that a change falling between these two lines is noticed
    // by the second version read.
    const std::uint64_t version = state.sync_manager()->configuration_version();
    auto config = state.sync_manager()->get_config();
    if (!config) return std::unexpected(AppError::auth_expired("Cloud session expired"));
    const core::session::SessionSnapshot again = state.session()->session_snapshot();
    // The unlocked flag is tested again beside the generation, so a vault locked during the reads
    // is refused without relying on the generation having moved.
    if (again.generation != first.generation || !again.unlocked ||
        state.sync_manager()->configuration_version() != version)
        return std::unexpected(AppError::session_locked(std::string(passkey::kSessionChanged)));
    // The Context owns its configuration from here on; a command's later requests use this copy
    // and not what the sync manager holds at that moment.
    return passkey::Context{.config = std::move(*config),
                            .session_generation = first.generation,
                            .configuration_version = version};
}

// The dereference is valid only because usable has tested that rp_id is present. The id is
// returned as a copy and so outlives the availability answer.
AppResult<std::string> rp(AppState& state, const sp::PasskeyAvailability& availability) {
    if (!usable(state, availability))
        return std::unexpected(passkey::error(passkey::kPasskeyUnavailable));
    return *availability.rp_id;
}

}  // namespace account_passkeys

boost::asio::awaitable<AppResult<sp::AccountPasskeyList>> account_passkey_list(AppState& state) {
    auto context = account_passkeys::capture(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Capturing by reference works because the call is awaited here, which keeps this frame and
    // its context alive until the result is back.
    auto list = co_await on_blocking_pool([&] {
        return rest::list_account_passkeys(*state.http_client(), context->config.server_url,
                                           context->config.access_token.view());
    });
    if (!list) co_return std::unexpected(AppError::from(std::move(list.error())));
    // The answer belongs to the account of the captured token, so it is dropped if another session
    // is in place by now.
    if (auto same = check(*context, state, nullptr); !same)
        co_return std::unexpected(std::move(same.error()));
    // Replaces the service's flag with the combined one. The passkeys themselves are returned also
    // when it turns false, so they can still be shown, renamed or revoked.
    list->availability.available = usable(state, list->availability);
    co_return std::move(*list);
}

boost::asio::awaitable<AppResult<void>> account_passkey_add(AppState& state, std::string request_id,
                                                            std::string name,
                                                            common::SecretString password,
                                                            common::SecretString code) {
    // The lease is begun before the first await, so the request id is known to the manager while
    // the listing is still under way.
    auto lease = begin(state, request_id);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto context = account_passkeys::capture(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto list = co_await on_blocking_pool([&] {
        return rest::list_account_passkeys(*state.http_client(), context->config.server_url,
                                           context->config.access_token.view());
    });
    if (!list) co_return std::unexpected(AppError::from(std::move(list.error())));
    if (auto same = check(*context, state, *lease); !same)
        co_return std::unexpected(std::move(same.error()));
    // Found usable before the password is touched: an account or a computer that cannot
    // use passkeys never costs a key derivation.
    auto rp_id = account_passkeys::rp(state, list->availability);
    if (!rp_id) co_return std::unexpected(std::move(rp_id.error()));

    const auto executor = co_await boost::asio::this_coro::executor;
    auto& pool = blocking_pool(executor);
    // Refers to the Context in this frame, which stays in place for the whole awaited start.
    const auto current = still_current(*context, state, *lease);
    auto ceremony = co_await core::account::start_passkey_registration(
        state.account(), pool, context->config, std::move(password), std::move(code),
        std::move(name), current);
    // Failures up to this point return directly, as there is no ceremony id to abandon yet.
    if (!ceremony) co_return std::unexpected(AppError::from(std::move(ceremony.error())));

    // The remaining steps sit in a coroutine of their own so that each early return in it lands in
    // the one branch below.
    auto registered = co_await register_credential(state, *context, *lease, *ceremony, *rp_id);
    // The abandon request uses the captured configuration and is not preceded by a check, so it
    // goes out also when the failure was a changed session.
    if (!registered) {
        // Only the step's own failure is the command's.
        co_await core::account::abandon_passkey_registration(state.account(), pool, context->config,
                                                             ceremony->ceremony_id);
        co_return std::unexpected(std::move(registered.error()));
    }
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> account_passkey_rename(AppState& state, std::string id,
                                                               std::string name) {
    // Parsed before the session is looked at, so a malformed id is reported even while the vault
    // is locked.
    auto passkey_id = parse_uuid(id);
    if (!passkey_id) co_return std::unexpected(std::move(passkey_id.error()));
    auto context = account_passkeys::capture(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const sp::PasskeyRenameRequest body{.name = std::move(name)};
    auto renamed = co_await on_blocking_pool([&] {
        return rest::rename_account_passkey(*state.http_client(), context->config.server_url,
                                            context->config.access_token.view(), *passkey_id, body);
    });
    if (!renamed) co_return std::unexpected(AppError::from(std::move(renamed.error())));
    // The service has renamed the passkey by now; an error here says only that the session the
    // command ran in is gone.
    co_return check(*context, state, nullptr);
}

boost::asio::awaitable<AppResult<void>> account_passkey_revoke(AppState& state, std::string id,
                                                               common::SecretString password,
                                                               common::SecretString code) {
    auto passkey_id = parse_uuid(id);
    if (!passkey_id) co_return std::unexpected(std::move(passkey_id.error()));
    auto context = account_passkeys::capture(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const auto executor = co_await boost::asio::this_coro::executor;
    // A revocation has no request id and holds no lease, so cancel_account_passkey does not reach
    // it; between its steps only the session and the configuration are asked about.
    const auto current = still_current(*context, state, nullptr);
    auto revoked = co_await core::account::revoke_account_passkey(
        state.account(), blocking_pool(executor), context->config, *passkey_id, std::move(password),
        std::move(code), current);
    if (!revoked) co_return std::unexpected(AppError::from(std::move(revoked.error())));
    co_return check(*context, state, nullptr);
}

AppResult<void> cancel_account_passkey(AppState& state, std::string request_id) {
    auto id = parse_uuid(request_id);
    if (!id) return std::unexpected(std::move(id.error()));
    // Nothing is read back, so success does not tell whether a ceremony was running under this id.
    state.passkeys()->cancel(*id);
    return {};
}

boost::asio::awaitable<AppResult<bool>> two_factor_passkey_available(AppState& state) {
    // A sign-in missing here is an error, whereas one missing at the second look below gives
    // false. The mutex is free during the request in between, so the sign-in can be completed or
    // replaced meanwhile.
    auto first = co_await pending(state);
    if (!first) co_return std::unexpected(std::move(first.error()));
    const sp::PasskeyPendingRequest body{.pending_token = std::move(first->token)};
    // Without a Context there is no captured server address, so the commands of a waiting sign-in
    // use the built-in base.
    const std::string base = rest::builtin_api_base();
    auto availability = co_await on_blocking_pool(
        [&] { return rest::passkey_second_factor_available(*state.http_client(), base, body); });
    if (!availability) co_return std::unexpected(AppError::from(std::move(availability.error())));
    auto again = co_await pending(state);
    // A sign-in replaced (or gone) meanwhile is not this one: its passkey way is unknown.
    if (!again || again->flow != first->flow) co_return false;
    co_return usable(state, *availability);
}

// Works in two phases. Until the credential is there it uses copies and leaves the slot free; then
// it locks the slot, verifies, and moves the parked sign-in out, after which only the finishing
// step is left.
boost::asio::awaitable<AppResult<UnlockResult>> complete_recover_account_passkey(
    AppState& state, Shell& shell, std::string request_id) {
    auto lease = begin(state, request_id);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto held = co_await pending(state);
    if (!held) co_return std::unexpected(std::move(held.error()));
    const common::Uuid flow = held->flow;
    // The token copy is wiped before the sign-in is finished.
    std::optional<sp::PasskeyPendingRequest> pending_body(
        sp::PasskeyPendingRequest{.pending_token = std::move(held->token)});
    // The vault session as it is at the start, locked or not. It is compared after the ceremony
    // start and again under the slot's lock, then handed to the finish with the configuration
    // version.
    const core::session::SessionSnapshot session = state.session()->session_snapshot();
    const std::uint64_t configuration_version = state.sync_manager()->configuration_version();
    const std::string base = rest::builtin_api_base();
    const rest::Transport& client = *state.http_client();

    auto availability = co_await on_blocking_pool(
        [&] { return rest::passkey_second_factor_available(client, base, *pending_body); });
    if (!availability) co_return std::unexpected(AppError::from(std::move(availability.error())));
    // An account or computer without a usable passkey stops here, before a ceremony is started on
    // the service.
    auto rp_id = account_passkeys::rp(state, *availability);
    if (!rp_id) co_return std::unexpected(std::move(rp_id.error()));
    if (auto live = (*lease)->ensure(); !live) co_return std::unexpected(std::move(live.error()));

    auto ceremony = co_await on_blocking_pool(
        [&] { return rest::start_passkey_second_factor(client, base, *pending_body); });
    if (!ceremony) co_return std::unexpected(AppError::from(std::move(ceremony.error())));
    {
        // An expired or missing sign-in is reported as changed here, since it was live when the
        // command began.
        auto again = co_await pending(state);
        if (!again || again->flow != flow)
            co_return std::unexpected(AppError::auth_expired(std::string(kSignInChanged)));
    }
    if (!same_session(state.session()->session_snapshot(), session))
        co_return std::unexpected(AppError::auth_expired(std::string(kSignInChanged)));

    auto options = passkey::Options::parse(ceremony->options, true, *rp_id);
    if (!options) co_return std::unexpected(std::move(options.error()));
    const std::shared_ptr<const passkey::PasskeyPlatform> platform = state.passkey_platform();
    // Awaited without the slot's mutex, so the sign-in can still be completed with a code or
    // replaced while the prompt is open; the locked block below finds that out.
    auto credential = co_await passkey::authorize(platform, *lease, std::move(*options));
    if (!credential) co_return std::unexpected(std::move(credential.error()));
    if (auto live = (*lease)->ensure(); !live) co_return std::unexpected(std::move(live.error()));

    // Declared outside the locked block, so that the sign-in's data and the answer outlive the
    // lock and the finish runs with the mutex released.
    std::optional<PendingAccountRecovery> taken;
    sp::LoginResponse answer;
    {
        // Held across the verification, so that the service verifies an assertion only for
        // the sign-in still waiting, and a code or a cancellation waits for its answer.
        auto& slot = *state.pending_account_recovery();
        auto guard = co_await slot.mutex().lock();
        auto& parked = slot.value();
        // Tested anew because the prompt ran unlocked. If flow A was replaced by flow B meanwhile,
        // the slot is filled but the ids differ, and the credential made for A is not sent.
        if (!parked || parked->id != flow || slot.now() >= parked->expires_at ||
            !same_session(state.session()->session_snapshot(), session))
            co_return std::unexpected(AppError::auth_expired(std::string(kSignInChanged)));
        // The token is copied from the parked entry, not moved, so a refused verification leaves
        // that entry whole for another attempt.
        const sp::PasskeyVerifyRequest body{.ceremony_id = ceremony->ceremony_id,
                                            .credential = std::move(*credential),
                                            .device_type = std::string(sp::kDeviceTypeDesktop),
                                            .pending_token = parked->pending_token};
        auto verified = co_await on_blocking_pool(
            [&] { return rest::verify_passkey_second_factor(client, base, body); });
        if (!verified) co_return std::unexpected(AppError::from(std::move(verified.error())));
        if (auto live = (*lease)->ensure(); !live)
            co_return std::unexpected(std::move(live.error()));
        answer = std::move(*verified);
        // Moving from an optional leaves it engaged with a moved-from value. Without the reset the
        // slot would still look filled, and pending would hand out what is left of the token.
        taken = std::move(parked);
        parked.reset();
    }
    pending_body.reset();
    // The lease travels on with the state read at the start, so the finishing step has what it
    // needs to tell whether either has changed.
    std::optional<LeasedInstall> leased(LeasedInstall{
        .lease = *lease, .session = session, .configuration_version = configuration_version});
    // The optional is filled on this path, since each failure in the locked block has returned.
    core::account::NewDeviceSignIn sign_in{.email = std::move(taken->email),
                                           .password = std::move(taken->password),
                                           .secret_key = taken->secret_key,
                                           .answer = std::move(answer),
                                           .overwrite = taken->overwrite};
    co_return co_await finish_recover_account(state, shell, std::move(sign_in), std::move(leased));
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> account_passkeys_command_rows() {
    using enum CommandKind;
    // Static storage keeps the returned span valid after the call. The Arg entries follow the
    // order of the function's parameters after the injected ones.
    static constexpr CommandRow kRows[] = {
        {"two_factor_passkey_available", Async, false,
         async_command<&two_factor_passkey_available, Inject<AppState>>},
        {"complete_recover_account_passkey", Async, true,
         async_command<&complete_recover_account_passkey, Inject<AppState>, Inject<Shell>,
                       Arg<"request_id", std::string>>},
        {"account_passkey_list", Async, false,
         async_command<&account_passkey_list, Inject<AppState>>},
        {"account_passkey_add", Async, true,
         async_command<&account_passkey_add, Inject<AppState>, Arg<"request_id", std::string>,
                       Arg<"name", std::string>, Arg<"password", common::SecretString>,
                       Arg<"code", common::SecretString>>},
        {"account_passkey_rename", Async, false,
         async_command<&account_passkey_rename, Inject<AppState>, Arg<"id", std::string>,
                       Arg<"name", std::string>>},
        {"account_passkey_revoke", Async, true,
         async_command<&account_passkey_revoke, Inject<AppState>, Arg<"id", std::string>,
                       Arg<"password", common::SecretString>, Arg<"code", common::SecretString>>},
        {"cancel_account_passkey", Sync, false,
         sync_command<&cancel_account_passkey, Inject<AppState>, Arg<"request_id", std::string>>},
    };
    // Evaluated while compiling: marking cancel_account_passkey Async while it is built with
    // sync_command stops the build.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
