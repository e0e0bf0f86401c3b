// The second factor of a signed-in account: its status, the set-up and the code
// that confirms it, turning it off, new backup codes, and replacing the
// authenticator (start, confirm, cancel).
#include "cloud/routes/two_factor.hpp"

#include <utility>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "cloud/totp.hpp"
#include "common/encoding.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::cloud::routes {

constexpr std::string_view kWrongPassword = "auth/invalid_credentials";

// The account of the bearer; a token outliving its account is no longer valid.
std::optional<Account> bearer_account(Service& service, const RouteCall& call,
                                      HttpResponse& refusal) {
    // refusal is filled only when nullopt comes back, and callers then return it at once.
    auto account = service.store().account_by_id(call.bearer->account_id);
    if (!account) {
        refusal = storage_failure("two-factor", account.error());
        return std::nullopt;
    }
    if (!*account) {
        refusal = unauthorized();
        return std::nullopt;
    }
    // The caller gets its own copy, read at the start of the request; the handlers below judge
    // totp_enabled by this copy and do not read the account again.
    return std::move(**account);
}

// The account's own limit and the password check of a request that proves it anew;
// nullopt when the password is right and the account may try now.
std::optional<HttpResponse> password_refusal(Service& service, const Account& account,
                                             std::string_view auth_hash,
                                             const HttpRequest& request) {
    // The comparison comes first because limited() wants its result, but nothing is answered from
    // it before the limit has spoken: a right password can be told to wait too. Only a wrong
    // password that was not held back is counted. A right one does not clear earlier failures
    // here; the handlers call clear_failures themselves.
    const bool proven = constant_time_equal(sha256_hex(auth_hash), account.auth_verifier);
    if (auto wait = service.limited(account.email, request, proven)) return *wait;
    if (proven) return std::nullopt;
    service.count_failure(account.email, request);
    return code_answer(401, kWrongPassword);
}

namespace {

// The refusals a client tells apart by their code.
constexpr std::string_view kWrongCode = "auth/two_factor_invalid";
// Sent by on_rotation alone, when the store reports that the code was already used.
constexpr std::string_view kReusedCode = "auth/two_factor_reused";
// Stands for a draft that has run out as well as for one that never was. Confirming a set-up sends
// it with 400, confirming or cancelling a rotation with 404.
constexpr std::string_view kNothingPending = "auth/two_factor_setup_expired";
constexpr std::string_view kAlreadyOn = "auth/two_factor_enabled";
constexpr std::string_view kNotOn = "auth/two_factor_not_enabled";

template <class T>
std::string write_answer(const T& value) {
    return std::string(common::json::write_secret(value).view());
}

// The step of the drawn secret's code, or the refusal (counted) of a wrong one.
std::optional<std::int64_t> draft_step(Service& service, const Account& account,
                                       const common::SecretBytes& secret, std::string_view code,
                                       const HttpRequest& request, HttpResponse& refusal) {
    // The drawn secret is not in the store yet, so its code is checked here against the draft. The
    // answer is a list because a code can match more than one time step.
    const auto steps = matching_totp_steps(secret, trim(code), service.now().seconds);
    if (steps.empty()) {
        service.count_second_factor_failure(account, request);
        refusal = code_answer(401, kWrongCode);
        return std::nullopt;
    }
    // Callers pass this step to the store together with the secret, so the store knows which code
    // confirmed it.
    return steps.back();
}

// Reads the state afresh, so that after a disable or a rotation the answer shows what the store
// now holds and not the account copy from the start of the request.
HttpResponse status_answer(Service& service, std::int64_t account_id) {
    auto state = service.store().two_factor_state(account_id);
    if (!state) return storage_failure("two-factor status", state.error());
    // A negative count is shown as 0; cast directly, -1 would turn into 4294967295. The count is
    // also given as 0 while the factor is off, whatever codes the store still has.
    const std::uint32_t left =
        state->backup_codes_left < 0 ? 0 : static_cast<std::uint32_t>(state->backup_codes_left);
    return json_answer(
        200, common::json::write(wire::TwoFactorStatusResponse{
                 .enabled = state->enabled,
                 .recovery_codes_remaining = state->enabled ? left : 0,
                 .confirmed_at = state->confirmed_at
                                     ? std::optional(common::format_rfc3339_z(*state->confirmed_at))
                                     : std::nullopt}));
}

// Takes the codes by value, so that callers move their vector in and the plain text can be
// overwritten here. The wipe must follow the first loop, which copies the codes into the answer.
HttpResponse codes_answer(std::vector<std::string> codes) {
    wire::TwoFactorConfirmResponse answer;
    for (auto& code : codes) answer.recovery_codes.emplace_back(code);
    for (auto& code : codes) common::secure_wipe(code.data(), code.size());
    return json_answer(200, write_answer(answer));
}

// Drops the drafts whose time is up, so that the tables stay as small as the
// number of users in the middle of a set-up.
void sweep_drafts(Service& service, std::int64_t now_ms) {
    // Runs only when a new draft is drawn, so a draft whose time is up can stay in the tables
    // until then. That is why on_confirm and open_rotation check expires_ms themselves.
    std::erase_if(service.two_factor_setups(),
                  [&](const auto& entry) { return entry.second.expires_ms <= now_ms; });
    std::erase_if(service.two_factor_rotations(),
                  [&](const auto& entry) { return entry.second.expires_ms <= now_ms; });
}

HttpResponse on_two_factor_status(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    // The account is not used further; the call is made to refuse a token whose account is gone.
    if (!bearer_account(service, call, refusal)) return refusal;
    return status_answer(service, call.bearer->account_id);
}

// Only a draft is made here. The secret waits in two_factor_setups until on_confirm receives a
// code made from it, so a user whose authenticator never took the secret is not locked out.
HttpResponse on_setup(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    // A second factor in force is replaced only by a rotation, which proves it.
    if (account->totp_enabled) return code_answer(409, kAlreadyOn);
    auto secret = new_totp_secret();
    if (!secret) return internal_error();
    const std::int64_t now_ms = service.now().unix_millis();
    sweep_drafts(service, now_ms);
    // The text form must be made before the secret is moved into the draft below. The same text
    // goes into the plain field and the URI, so typing it in and scanning it give the same codes.
    common::SecretString base32 = common::base32_encode_secret(*secret);
    wire::TwoFactorSetupResponse answer{.secret_base32 = base32,
                                        .otpauth_uri = otpauth_uri(account->email, base32.view())};
    // The table is keyed by account, so a second set-up replaces the first, and codes from the
    // earlier secret no longer confirm anything.
    service.two_factor_setups()[account->id] =
        Service::TwoFactorDraft{.account_id = account->id,
                                .secret = std::move(*secret),
                                .expires_ms = now_ms + kTotpDraftSeconds * 1000};
    return json_answer(200, write_answer(answer));
}

// Turns the draft of on_setup into the factor in force. The limit is asked before the draft is
// looked at, so an account that must wait cannot go on trying codes.
HttpResponse on_confirm(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::TwoFactorConfirmRequest>(request, refusal);
    if (!body) return refusal;
    if (auto wait = service.second_factor_limited(*account, request)) return *wait;
    if (account->totp_enabled) return code_answer(409, kAlreadyOn);
    auto& setups = service.two_factor_setups();
    const auto draft = setups.find(account->id);
    // A draft ends at the very millisecond of expires_ms, as in sweep_drafts, and is then answered
    // like a missing one.
    if (draft == setups.end() || draft->second.expires_ms <= service.now().unix_millis()) {
        if (draft != setups.end()) setups.erase(draft);
        return code_answer(400, kNothingPending);
    }
    // A wrong code leaves the draft in place, so the user can try the next one until the draft
    // runs out or the limit steps in.
    const auto step =
        draft_step(service, *account, draft->second.secret, body->code.view(), request, refusal);
    if (!step) return refusal;
    // Drawn before the factor is turned on: if this fails, the account is unchanged and the draft
    // still open. The store then receives the secret, the step and the codes in one call, so there
    // is no factor without backup codes.
    auto codes = new_backup_codes();
    if (!codes) return internal_error();
    auto enabled = service.store().enable_two_factor(account->id, draft->second.secret, *step,
                                                     service.now(), *codes);
    if (!enabled) return storage_failure("two-factor confirm", enabled.error());
    // Erased only after the store has taken the secret: draft points into this table, and a
    // storage failure must leave the draft for another try.
    setups.erase(account->id);
    return codes_answer(std::move(*codes));
}

// The token alone is not enough to turn the factor off; the password has to be proven again. An
// account whose factor is already off takes the same path and simply gets its status.
HttpResponse on_disable(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::TwoFactorDisableRequest>(request, refusal);
    if (!body) return refusal;
    if (auto refused = password_refusal(service, *account, body->auth_hash.view(), request))
        return *refused;
    auto disabled = service.store().disable_two_factor(account->id);
    if (!disabled) return storage_failure("two-factor disable", disabled.error());
    service.clear_failures(account->email, request);
    // Open drafts go as well, so that a set-up or rotation begun earlier cannot be confirmed
    // afterwards. Set-ups are keyed by account, but rotations by their own id, so those have to be
    // searched for by account_id.
    service.two_factor_setups().erase(account->id);
    std::erase_if(service.two_factor_rotations(),
                  [&](const auto& entry) { return entry.second.account_id == account->id; });
    // Sign-ins that wait for a code now wait for nothing the account asks for.
    service.pending_sign_ins().erase_if(
        [&](const Service::PendingSignIn& entry) { return entry.account_id == account->id; });
    return status_answer(service, account->id);
}

// Takes the same request type as on_disable, since the password hash is all it needs.
HttpResponse on_regenerate(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::TwoFactorDisableRequest>(request, refusal);
    if (!body) return refusal;
    if (auto refused = password_refusal(service, *account, body->auth_hash.view(), request))
        return *refused;
    // Asked after the password, so that only someone who knows it learns here that the factor is
    // off.
    if (!account->totp_enabled) return code_answer(400, kNotOn);
    auto codes = new_backup_codes();
    if (!codes) return internal_error();
    auto replaced = service.store().replace_backup_codes(account->id, *codes);
    if (!replaced) return storage_failure("two-factor regenerate", replaced.error());
    service.clear_failures(account->email, request);
    return codes_answer(std::move(*codes));
}

// Starts the exchange of the authenticator. It takes both proofs, the password and a code of the
// present factor, and leaves that factor in force; the new secret is only a draft until
// on_rotation_confirm.
HttpResponse on_rotation(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::TwoFactorRotationRequest>(request, refusal);
    if (!body) return refusal;
    if (auto refused = password_refusal(service, *account, body->auth_hash.view(), request))
        return *refused;
    if (!account->totp_enabled) return code_answer(400, kNotOn);
    service.clear_failures(account->email, request);
    if (auto wait = service.second_factor_limited(*account, request)) return *wait;
    // The factor in force is proven (and used up) before a new one is drawn.
    auto check = service.store().use_totp_code(account->id, trim(body->code_or_recovery.view()),
                                               service.now().seconds);
    if (!check) return storage_failure("two-factor rotation", check.error());
    // A reused code counts as a failure just like a wrong one; only the code in the answer
    // differs.
    if (*check != TotpCheck::Valid) {
        service.count_second_factor_failure(*account, request);
        return code_answer(401, *check == TotpCheck::Reused ? kReusedCode : kWrongCode);
    }
    auto secret = new_totp_secret();
    auto id = common::Uuid::generate_v4();
    if (!secret || !id) return internal_error();
    const std::int64_t now_ms = service.now().unix_millis();
    sweep_drafts(service, now_ms);
    auto& rotations = service.two_factor_rotations();
    // One open rotation per account. The table is keyed by rotation id, so a new entry would not
    // overwrite the earlier one by itself.
    std::erase_if(rotations,
                  [&](const auto& entry) { return entry.second.account_id == account->id; });
    common::SecretString base32 = common::base32_encode_secret(*secret);
    wire::TwoFactorRotationResponse answer{
        .rotation_id = *id,
        .secret_base32 = base32,
        .otpauth_uri = otpauth_uri(account->email, base32.view())};
    // Last use of secret, which is moved away here after its text form was made. The expiry is in
    // milliseconds: if a draft lasted 600 seconds, one drawn at 5000 would end at 605000.
    rotations[*id] = Service::TwoFactorDraft{.account_id = account->id,
                                             .secret = std::move(*secret),
                                             .expires_ms = now_ms + kTotpDraftSeconds * 1000};
    return json_answer(200, write_answer(answer));
}

// The account's own rotation of that id still open; another account's is as unknown.
Service::TwoFactorDraft* open_rotation(Service& service, const common::Uuid& id,
                                       std::int64_t account_id) {
    // The pointer leads into the table itself and is void once the entry is erased, so callers
    // must finish with it first. An expired rotation is removed on the way, but only for its own
    // account.
    auto& rotations = service.two_factor_rotations();
    const auto found = rotations.find(id);
    if (found == rotations.end() || found->second.account_id != account_id) return nullptr;
    if (found->second.expires_ms <= service.now().unix_millis()) {
        rotations.erase(found);
        return nullptr;
    }
    return &found->second;
}

// Asks for neither the password nor a code of the old factor, because the rotation exists only
// after on_rotation has proven both. What is proven here is that the new authenticator holds the
// drawn secret.
HttpResponse on_rotation_confirm(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::TwoFactorRotationConfirmRequest>(request, refusal);
    if (!body) return refusal;
    if (auto wait = service.second_factor_limited(*account, request)) return *wait;
    auto* rotation = open_rotation(service, body->rotation_id, account->id);
    if (rotation == nullptr) return code_answer(404, kNothingPending);
    // A rotation only exchanges a factor that is in force. If there is none, the draft is dropped,
    // and turning the factor on is left to the set-up.
    if (!account->totp_enabled) {
        service.two_factor_rotations().erase(body->rotation_id);
        return code_answer(400, kNotOn);
    }
    const auto step =
        draft_step(service, *account, rotation->secret, body->code.view(), request, refusal);
    if (!step) return refusal;
    auto replaced =
        service.store().replace_totp_secret(account->id, rotation->secret, *step, service.now());
    if (!replaced) return storage_failure("two-factor rotation confirm", replaced.error());
    // Kept until the store has the new secret, so that after a storage failure the same rotation
    // can be confirmed again.
    service.two_factor_rotations().erase(body->rotation_id);
    return status_answer(service, account->id);
}

// Needs no password, since it only drops a draft and the factor in force stays as it is. An
// unknown, expired or foreign id gets the same 404.
HttpResponse on_rotation_cancel(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    if (open_rotation(service, call.ids[0], account->id) == nullptr)
        return code_answer(404, kNothingPending);
    service.two_factor_rotations().erase(call.ids[0]);
    return no_content();
}

}  // namespace

// All routes ask for a bearer, which bearer_account dereferences without a check. The family
// brings no schema of its own: drafts live in the tables of Service, the rest goes through the
// store.
RouteFamily two_factor_family() {
    static constexpr RouteSpec kRoutes[] = {
        {kTwoFactorStatus, Access::Bearer, on_two_factor_status},
        {kTwoFactorSetup, Access::Bearer, on_setup},
        {kTwoFactorConfirm, Access::Bearer, on_confirm},
        {kTwoFactorDisable, Access::Bearer, on_disable},
        {kTwoFactorRegenerate, Access::Bearer, on_regenerate},
        {kTwoFactorRotation, Access::Bearer, on_rotation},
        {kTwoFactorRotationConfirm, Access::Bearer, on_rotation_confirm},
        {kTwoFactorRotationCancel, Access::Bearer, on_rotation_cancel},
    };
    return RouteFamily{.name = "two_factor", .routes = kRoutes, .schema = {}};
}

}  // namespace corvane::cloud::routes
