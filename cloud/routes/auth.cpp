// Registration, sign-in with the doubled hash, token refresh with rotation, and
// the second factor of a pending sign-in.
#include "cloud/routes/auth.hpp"

#include <algorithm>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/email_address.hpp"
#include "cloud/routes/users.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "common/log.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// The wire type fixes these values at 32 bytes, while the account is filled with byte vectors, so
// on_register copies each public value through here.
std::vector<std::uint8_t> to_bytes(const wire::Key32Bytes& key) { return {key.begin(), key.end()}; }

// Checks run from cheap to costly: the body's shape, then the limiter, then room in the storage,
// and only then a code is drawn and the account written. Nothing is stored on any refusal, and
// count_registration is reached only once an account was created.
HttpResponse on_register(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    // The reader already holds the public keys and the fingerprint to 32 bytes.
    auto body = read_body<wire::RegisterRequest>(request, refusal);
    if (!body) return refusal;
    if (!is_plain_address(body->email)) return message_answer(400, "Invalid email address");
    // on_login compares this text with a hash it computes itself, character by character, so the
    // spelling matters and not just the value: one fixed length and one letter case keep the two
    // comparable.
    if (!is_hash_hex(body->auth_hash_doubled))
        return message_answer(400,
                              "auth_hash_doubled must be 64 lower-case hexadecimal characters");
    if (body->kdf_params.algorithm.empty())
        return message_answer(400, "kdf_params.algorithm must not be empty");
    auto& keys = body->keys;
    // The sealed keys are opaque to this handler, so emptiness is the one property checked. This
    // has to stay ahead of the moves below, which empty the same fields.
    if (body->enc_symmetric_key.empty() || keys.enc_vault_key.empty() ||
        keys.enc_share_ed25519_sk.empty() || keys.enc_share_x25519_sk.empty())
        return message_answer(400, "Sealed keys must not be empty");
    if (auto wait = service.registration_limited(request)) return *wait;
    // The size of the whole request body stands in for what the account will take up in storage.
    if (auto full = service.storage_refusal(request.body.size())) return *full;
    auto code = new_numeric_code(6);
    if (!code) return internal_error();
    Account account;
    account.email = body->email;
    // Stored as the client sent it, already hashed twice. At sign-in the client sends the single
    // hash, on_login hashes it once more and compares the result with this value.
    account.auth_verifier = body->auth_hash_doubled;
    account.keys = AccountKeys{.enc_symmetric_key = std::move(body->enc_symmetric_key),
                               .kdf = to_stored(body->kdf_params),
                               .enc_vault_key = std::move(keys.enc_vault_key),
                               .enc_share_ed25519_sk = std::move(keys.enc_share_ed25519_sk),
                               .enc_share_x25519_sk = std::move(keys.enc_share_x25519_sk),
                               .share_ed25519_pk = to_bytes(keys.share_ed25519_pk),
                               .share_x25519_pk = to_bytes(keys.share_x25519_pk),
                               .share_pubkey_fingerprint = to_bytes(keys.share_pubkey_fingerprint)};
    // Emergency grants record this number when a vault key is wrapped and count as stale once the
    // account's number differs from it.
    account.key_generation = 1;
    account.verification_code = std::move(*code);
    // The lifetime is counted in seconds and the expiry in milliseconds since the epoch: 900
    // seconds would add 900,000.
    account.verification_expires_ms =
        service.now().unix_millis() + service.options().verification_code_ttl.count() * 1000;
    auto created = service.store().create_account(account, service.now());
    // Two results are nested here: the outer one fails when the storage does, and the inner one is
    // false when the address is already taken. Testing the inner one first would dereference a
    // failed result.
    if (!created) return storage_failure("register", created.error());
    if (!*created) return message_answer(409, "Email already exists");
    service.count_registration(request);
    // The account stands whether or not the message went; the code can be sent again.
    (void)service.mail(verification_message(account.email, account.verification_code,
                                            service.options().verification_code_ttl));
    HttpResponse answer = no_content();
    answer.status = 201;
    return answer;
}

// Proves the password hash, then either opens a session or, for an account with a second factor,
// hands out a pending token that on_two_factor_verify exchanges for one.
HttpResponse on_login(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::LoginRequest>(request, refusal);
    if (!body) return refusal;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("login", account.error());
    // The verifier is computed for unknown accounts too, so that both refusals
    // cost the same.
    const std::string presented = sha256_hex(body->auth_hash.view());
    // An unknown address leaves the account empty and so can never be proven. The dereferences of
    // the account further down rely on that, because an unproven sign-in returns before them.
    const bool proven = *account && constant_time_equal(presented, (*account)->auth_verifier);
    // The limiter is told whether the proof held, and its answer takes precedence over both
    // outcomes. An attempt it holds back returns here and is not passed to count_failure.
    if (auto wait = service.limited(body->email, request, proven)) return *wait;
    if (!proven) {
        service.count_failure(body->email, request);
        return message_answer(401, "Invalid credentials");
    }
    // The password stage ends here, even if a second factor is still due. Wrong codes are limited
    // separately, through second_factor_limited.
    service.clear_failures(body->email, request);
    if ((*account)->totp_enabled) {
        auto token = new_token();
        if (!token) return internal_error();
        const std::int64_t at = service.now().unix_millis();
        // The table is keyed by the token's hash, and the token itself goes only into the answer.
        // The device name and type are kept as well, as the second step may leave them out.
        service.pending_sign_ins().add(sha256_hex(*token), (*account)->id,
                                       Service::PendingSignIn{.account_id = (*account)->id,
                                                              .device_name = body->device_name,
                                                              .device_type = body->device_type},
                                       at + service.options().pending_two_factor_ttl.count() * 1000,
                                       at);
        return json_answer(200, std::string(common::json::write_secret(
                                                wire::TwoFactorPendingResponse{
                                                    .requires_2fa = true,
                                                    .pending_token = common::SecretString(*token)})
                                                .view()));
    }
    auto signed_in = service.sign_in(**account, body->device_name, body->device_type);
    if (!signed_in) return storage_failure("login", signed_in.error());
    return json_answer(200, std::string(common::json::write_secret(*signed_in).view()));
}

// The costs a sign-in derives its proof with, asked before the proof: a master password
// changed on another device may have raised them. Unknown addresses get the costs a new
// account starts with, so the answer says nothing about who has an account.
HttpResponse on_prelogin(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto body = read_body<wire::PreloginRequest>(call.request, refusal);
    if (!body) return refusal;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("prelogin", account.error());
    // An unknown address takes the same path with default parameters, so status and shape of the
    // answer match those for a known one.
    const wire::PreloginResponse answer{.kdf_params = *account ? to_wire((*account)->keys.kdf)
                                                               : wire::KdfParamsDto{}};
    return json_answer(200, common::json::write(answer));
}

// Exchanges a refresh token for a new pair. The presented token is either current and gets
// rotated, or was rotated before, which is allowed once as a retry and otherwise costs the device
// its session.
HttpResponse on_refresh(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::RefreshRequest>(request, refusal);
    if (!body) return refusal;
    const std::string presented = sha256_hex(body->refresh_token.view());
    auto token = service.store().refresh_token(presented);
    if (!token) return storage_failure("refresh", token.error());
    // An unknown token and a revoked device get the same refusal, ahead of any change to the
    // stored tokens.
    if (token->state == RefreshLookup::Unknown || token->device_revoked) return unauthorized();
    auto user = user_id_of(service, token->account_id);
    if (!user) return storage_failure("refresh", user.error());
    // Both tokens are made before the branch because either path stores their hashes. If one
    // cannot be made, the presented token has not been touched and remains usable.
    auto access = new_access_token(*user);
    auto refresh = new_token();
    if (!access || !refresh) return internal_error();
    const std::int64_t now = service.now().unix_millis();
    const std::int64_t expires = now + service.options().access_token_ttl.count() * 1000;
    if (token->state == RefreshLookup::Rotated) {
        // The answer of its rotation may have been lost: once, shortly after, and while
        // the token it was rotated to is unused, the device gets the session anew.
        auto retried = service.store().retry_rotation(
            presented, token->device_id, sha256_hex(*refresh), sha256_hex(*access), expires,
            now - service.options().refresh_retry_grace.count() * 1000);
        if (!retried) return storage_failure("refresh", retried.error());
        if (!*retried) {
            // Any other use of a retired token means two holders: the device's session is
            // no longer its own, so the device is signed out.
            auto revoked = service.store().revoke_device(token->account_id, token->device_id);
            if (!revoked) return storage_failure("refresh", revoked.error());
            common::log_warn("cloud: a retired refresh token was presented; device " +
                             token->device_id.to_string() + " revoked");
            // Sent only after the revocation is stored, so the device is not told of a sign-out
            // that failed.
            service.notify_device(token->device_id, notice("device_revoked"), true);
            return unauthorized();
        }
        common::log_info("cloud: a refresh whose answer was lost was retried; device " +
                         token->device_id.to_string());
    } else {
        auto rotated = service.store().rotate_refresh(
            presented, token->device_id, sha256_hex(*refresh), sha256_hex(*access), expires, now);
        if (!rotated) return storage_failure("refresh", rotated.error());
        // The look-up and the rotation are separate store calls. A rotation that reports it did
        // not take place ends in a plain refusal, without the device being revoked.
        if (!*rotated) return unauthorized();
    }
    return json_answer(
        200, std::string(common::json::write_secret(
                             wire::RefreshResponse{.access_token = common::SecretString(*access),
                                                   .refresh_token = common::SecretString(*refresh),
                                                   .csrf_token = {}})
                             .view()));
}

// Completes the sign-in on_login left pending: the pending token finds the account, the code
// proves the second factor, and the entry is used up before the session is opened.
HttpResponse on_two_factor_verify(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::TwoFactorVerifyRequest>(request, refusal);
    if (!body) return refusal;
    const std::string key = sha256_hex(body->pending_token.view());
    const auto* found = service.pending_sign_ins().find(key, service.now().unix_millis());
    // No code in this refusal: the client reads it as an expired sign-in.
    if (found == nullptr) return message_answer(401, "Invalid or expired pending token");
    // A copy, because the pointer leads into the table and the entry is erased below, before the
    // device fields are read.
    const Service::PendingSignIn pending = *found;
    auto account = service.store().account_by_id(pending.account_id);
    if (!account) return storage_failure("two-factor verify", account.error());
    // The account can be gone by the time the code arrives. The entry is then of no use, and the
    // client gets the same answer as for an expired token.
    if (!*account) {
        service.pending_sign_ins().erase(key);
        return message_answer(401, "Invalid or expired pending token");
    }
    // Asked before the code is checked, so a sign-in that must wait does not use up a valid code.
    if (auto wait = service.second_factor_limited(**account, request)) return *wait;
    auto check = service.store().use_totp_code((*account)->id, trim(body->code_or_recovery.view()),
                                               service.now().seconds);
    if (!check) return storage_failure("two-factor verify", check.error());
    if (*check != TotpCheck::Valid) {
        service.wrong_code_for_sign_in(key, **account, request);
        return code_answer(401, *check == TotpCheck::Reused ? "auth/two_factor_reused"
                                                            : "auth/two_factor_invalid");
    }
    // Erased before the session is opened, so one pending token yields at most one session. Should
    // sign_in then fail, the client has to begin again with the password.
    service.pending_sign_ins().erase(key);
    // Device details sent with the code win, and those from the password step fill in what is
    // absent.
    auto signed_in =
        service.sign_in(**account, body->device_name ? body->device_name : pending.device_name,
                        body->device_type ? body->device_type : pending.device_type);
    if (!signed_in) return storage_failure("two-factor verify", signed_in.error());
    return json_answer(200, std::string(common::json::write_secret(*signed_in).view()));
}

}  // namespace

// The table is static because the returned family refers to it after this function has ended. The
// family brings no tables of its own, hence the empty schema.
RouteFamily auth_family() {
    static constexpr RouteSpec kRoutes[] = {
        {Route::Register, Access::Open, on_register},
        {Route::Login, Access::Open, on_login},
        {Route::Prelogin, Access::Open, on_prelogin},
        {Route::Refresh, Access::Open, on_refresh},
        {Route::TwoFactorVerify, Access::Open, on_two_factor_verify},
    };
    return RouteFamily{.name = "auth", .routes = kRoutes, .schema = {}};
}

}  // namespace corvane::cloud::routes
