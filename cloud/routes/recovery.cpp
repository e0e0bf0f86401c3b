// Recovery by recovery code, and the password reset by a mailed token. Both
// replace what proves the master password and sign every device out.
#include "cloud/routes/recovery.hpp"

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// Turns a fixed-size key from the wire into the byte vector AccountKeys holds; on_reset_password
// needs it for the public keys and their fingerprint.
std::vector<std::uint8_t> to_bytes(const wire::Key32Bytes& key) { return {key.begin(), key.end()}; }

// True only when all four sealed keys have at least one byte. Content is not examined: the check
// keeps a request from replacing a stored key with nothing, so three good keys and one empty one
// are refused as a whole.
bool sealed_keys_present(const std::vector<std::uint8_t>& symmetric,
                         const std::vector<std::uint8_t>& vault,
                         const std::vector<std::uint8_t>& ed25519,
                         const std::vector<std::uint8_t>& x25519) {
    return !symmetric.empty() && !vault.empty() && !ed25519.empty() && !x25519.empty();
}

// Stores what a later recovery is checked against, for the signed-in account. The body is fully
// checked before the single store call, so a refused request leaves earlier recovery material as
// it was.
HttpResponse on_recovery_setup(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    // Dereferenced without a test because the route table in recovery_family lists this handler
    // with Access::Bearer. Under Access::Open there would be no such guarantee.
    const Bearer& bearer = *call.bearer;
    HttpResponse refusal;
    auto body = read_body<wire::RecoverySetupRequest>(request, refusal);
    if (!body) return refusal;
    // This value becomes auth_verifier, which the recovery handlers compare as text with a
    // sha256_hex digest. A value of another length or form could never equal one, and the
    // account's recovery code would be refused for good.
    if (!is_hash_hex(body->recovery_auth_hash_doubled))
        return message_answer(
            400, "recovery_auth_hash_doubled must be 64 lower-case hexadecimal characters");
    if (!sealed_keys_present(body->enc_recovery_key, body->enc_recovery_v1_vault_key,
                             body->enc_recovery_v1_share_ed25519_sk,
                             body->enc_recovery_v1_share_x25519_sk))
        return message_answer(400, "Sealed keys must not be empty");
    // The hash is copied, while the sealed keys are moved out of the body; do not read those body
    // fields after this.
    const RecoveryMaterial material{
        .auth_verifier = body->recovery_auth_hash_doubled,
        .enc_recovery_key = std::move(body->enc_recovery_key),
        .enc_vault_key = std::move(body->enc_recovery_v1_vault_key),
        .enc_share_ed25519_sk = std::move(body->enc_recovery_v1_share_ed25519_sk),
        .enc_share_x25519_sk = std::move(body->enc_recovery_v1_share_x25519_sk)};
    auto stored = service.store().set_recovery(bearer.account_id, material);
    if (!stored) return storage_failure("recovery setup", stored.error());
    return no_content();
}

// Checks the recovery code and hands back the sealed keys with the account's public keys and key
// generation. It leaves no mark that the code was proved, so on_recovery_complete asks for the
// code again.
HttpResponse on_recovery_start(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::RecoveryStartRequest>(request, refusal);
    if (!body) return refusal;
    // Comes before the account lookup, so a caller who must wait learns nothing about the account
    // or the code.
    if (auto wait = service.limited(body->email, request)) return *wait;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("recovery start", account.error());
    // Stays empty both for an unknown e-mail and for an account without recovery, which lets one
    // test below cover both. A failing store returns earlier and is not counted as a wrong code.
    std::optional<RecoveryMaterial> material;
    if (*account) {
        auto found = service.store().recovery((*account)->id);
        if (!found) return storage_failure("recovery start", found.error());
        material = std::move(*found);
    }
    // One refusal for an unknown account, one without recovery and a wrong code.
    if (!material ||
        !constant_time_equal(sha256_hex(body->recovery_auth.view()), material->auth_verifier)) {
        // Counted under the e-mail as it was sent, so guesses at unknown addresses count as well.
        service.count_failure(body->email, request);
        return message_answer(401, "Invalid recovery credentials");
    }
    service.clear_failures(body->email, request);
    // Reading *account is sound here: material is set only when the account was found, and an
    // empty material has already returned.
    const auto& keys = (*account)->keys;
    return json_answer(200, common::json::write(wire::RecoveryStartResponse{
                                .enc_recovery_key = material->enc_recovery_key,
                                .key_generation = (*account)->key_generation,
                                .enc_recovery_v1_vault_key = material->enc_vault_key,
                                .enc_recovery_v1_share_ed25519_sk = material->enc_share_ed25519_sk,
                                .enc_recovery_v1_share_x25519_sk = material->enc_share_x25519_sk,
                                .share_ed25519_pk = keys.share_ed25519_pk,
                                .share_x25519_pk = keys.share_x25519_pk}));
}

// For an account with a second factor: the refusal when the code is missing
// (403), wrong or used (401); nullopt when the code is good or none is needed.
std::optional<HttpResponse> second_factor_refusal(Service& service, const Account& account,
                                                  const std::optional<common::SecretString>& code,
                                                  const HttpRequest& request) {
    // Without a second factor any code in the request is ignored, and the limit is not consulted
    // either.
    if (!account.totp_enabled) return std::nullopt;
    // A missing code is not a wrong guess, so it returns before the limiter and adds no failure.
    // The client can repeat the request with a code.
    if (!code) return message_answer(403, "two_factor_required");
    if (auto wait = service.second_factor_limited(account, request)) return *wait;
    // Surrounding blanks are dropped first, so " 123456 " is checked as "123456". The present time
    // in seconds goes along because TOTP codes depend on the clock.
    auto check =
        service.store().use_totp_code(account.id, trim(code->view()), service.now().seconds);
    if (!check) return storage_failure("second factor", check.error());
    if (*check == TotpCheck::Valid) return std::nullopt;
    // Anything other than Valid counts as a failure, a reused code included. A storage error has
    // returned above and does not count.
    service.count_second_factor_failure(account, request);
    // The option changes only the body of the 401: either a code that tells reused from invalid,
    // or one message for both.
    if (service.options().two_factor_codes_in_recovery)
        return code_answer(401, *check == TotpCheck::Reused ? "auth/two_factor_reused"
                                                            : "auth/two_factor_invalid");
    return message_answer(401, "invalid code");
}

// Sets a new password hash and newly sealed keys for an account whose recovery code is proved
// again. Every check comes before replace_credentials, so a refusal leaves the account's
// credentials as they were.
HttpResponse on_recovery_complete(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::RecoveryCompleteRequest>(request, refusal);
    if (!body) return refusal;
    if (auto wait = service.limited(body->email, request)) return *wait;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("recovery complete", account.error());
    std::optional<RecoveryMaterial> material;
    if (*account) {
        auto found = service.store().recovery((*account)->id);
        if (!found) return storage_failure("recovery complete", found.error());
        material = std::move(*found);
    }
    // Runs before the format checks below, so only a caller with the right recovery code gets as
    // far as the 400 answers. A wrong code with a malformed hash is answered 401.
    if (!material ||
        !constant_time_equal(sha256_hex(body->recovery_auth.view()), material->auth_verifier)) {
        service.count_failure(body->email, request);
        return message_answer(401, "Invalid recovery credentials");
    }
    if (!is_hash_hex(body->auth_hash_doubled))
        return message_answer(400,
                              "auth_hash_doubled must be 64 lower-case hexadecimal characters");
    if (body->kdf_params.algorithm.empty())
        return message_answer(400, "kdf_params.algorithm must not be empty");
    if (!sealed_keys_present(body->enc_symmetric_key, body->enc_vault_key,
                             body->enc_share_ed25519_sk, body->enc_share_x25519_sk))
        return message_answer(400, "Sealed keys must not be empty");
    // Last of the checks because a TOTP code can be used once: a malformed body is refused above
    // without spending it. The 403 for a missing code therefore also means that the rest of the
    // request was accepted.
    if (auto factor = second_factor_refusal(service, **account, body->totp_code, request))
        return *factor;

    // Starts from a copy of the stored keys and overwrites only the sealed ones and the KDF
    // settings. A field not assigned below keeps its stored value, whereas on_reset_password
    // builds the whole set from the request.
    AccountKeys keys = (*account)->keys;  // the public keys stay
    keys.enc_symmetric_key = std::move(body->enc_symmetric_key);
    keys.kdf = to_stored(body->kdf_params);
    keys.enc_vault_key = std::move(body->enc_vault_key);
    keys.enc_share_ed25519_sk = std::move(body->enc_share_ed25519_sk);
    keys.enc_share_x25519_sk = std::move(body->enc_share_x25519_sk);
    // The steps after this one, which clear failures, drop sessions and tell the devices, depend
    // on its success. Were they to run first, a storage failure would sign devices out though
    // nothing had changed.
    auto replaced =
        service.store().replace_credentials((*account)->id, body->auth_hash_doubled, keys);
    if (!replaced) return storage_failure("recovery complete", replaced.error());
    service.clear_failures(body->email, request);
    service.forget_sessions((*account)->id);
    service.notify_account((*account)->id, notice("force_reauth", "account_recovered"),
                           std::nullopt, true);
    return json_answer(200, "{}");
}

// Makes a reset token for a known e-mail and mails it. The token is stored before the mail goes
// out, so a mailed token can already be found by on_reset_password.
HttpResponse on_forgot_password(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::ForgotPasswordRequest>(request, refusal);
    if (!body) return refusal;
    // Counted whether or not the account exists, so the answer tells nothing.
    if (auto wait = service.reset_request_limited(body->email, request)) return *wait;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("forgot password", account.error());
    // The same answer whether or not the account exists.
    if (!*account) return no_content();
    // The store is given the SHA-256 of the token, not the token; on_reset_password hashes what it
    // receives and looks that up.
    auto token = new_token();
    if (!token) return internal_error();
    // The expiry is in milliseconds while the lifetime counts seconds, hence the factor: a
    // lifetime of 900 adds 900000.
    const std::int64_t expires =
        service.now().unix_millis() + service.options().reset_token_ttl.count() * 1000;
    auto added = service.store().add_reset_token((*account)->id, sha256_hex(*token), expires);
    if (!added) return storage_failure("forgot password", added.error());
    service.remember_reset_token(body->email, *token);
    // The same answer either way, so that it tells nothing of the account; a
    // message that did not go is in the log.
    (void)service.mail(reset_message((*account)->email, *token, service.options().reset_token_ttl));
    return no_content();
}

// Replaces the password hash and the full set of keys, public ones included, for the holder of a
// mailed token. The token stands where on_recovery_complete has the recovery code; the later
// checks run in the same order.
HttpResponse on_reset_password(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::PasswordResetRequest>(request, refusal);
    if (!body) return refusal;
    if (auto wait = service.limited(body->email, request)) return *wait;
    const std::string token_hash = sha256_hex(body->token.view());
    // The present time is passed in the same milliseconds that on_forgot_password used for the
    // expiry.
    auto owner = service.store().reset_token_account(token_hash, service.now().unix_millis());
    if (!owner) return storage_failure("reset password", owner.error());
    // Remains empty when the token has no owner or the owner's account is gone. Both cases then
    // get the same 400 as a token sent with another account's e-mail.
    std::optional<Account> account;
    if (*owner) {
        auto found = service.store().account_by_id(**owner);
        if (!found) return storage_failure("reset password", found.error());
        account = std::move(*found);
    }
    // A token opens only the account it was made for.
    if (!account || account->email != body->email)
        return message_answer(400, "Invalid or expired reset token");
    if (!is_hash_hex(body->auth_hash_doubled))
        return message_answer(400,
                              "auth_hash_doubled must be 64 lower-case hexadecimal characters");
    if (body->kdf_params.algorithm.empty())
        return message_answer(400, "kdf_params.algorithm must not be empty");
    if (!sealed_keys_present(body->enc_symmetric_key, body->enc_vault_key,
                             body->enc_share_ed25519_sk, body->enc_share_x25519_sk))
        return message_answer(400, "Sealed keys must not be empty");
    // As in recovery, a mailed token does not replace the second factor, and the code is tried
    // only after the body has passed its checks.
    if (auto factor = second_factor_refusal(service, *account, body->totp_code, request))
        return *factor;

    // Built from the request alone, with nothing taken from the old keys. The sealed private keys
    // and the public keys thus come from one request and change together.
    const AccountKeys keys{.enc_symmetric_key = std::move(body->enc_symmetric_key),
                           .kdf = to_stored(body->kdf_params),
                           .enc_vault_key = std::move(body->enc_vault_key),
                           .enc_share_ed25519_sk = std::move(body->enc_share_ed25519_sk),
                           .enc_share_x25519_sk = std::move(body->enc_share_x25519_sk),
                           .share_ed25519_pk = to_bytes(body->share_ed25519_pk),
                           .share_x25519_pk = to_bytes(body->share_x25519_pk),
                           .share_pubkey_fingerprint = to_bytes(body->share_pubkey_fingerprint)};
    // Returns the key generation after the reset, which the answer passes on to the client. The
    // service option decides whether the vault is kept.
    auto generation = service.store().reset_account(account->id, body->auth_hash_doubled, keys,
                                                    service.options().reset_keeps_vault);
    if (!generation) return storage_failure("reset password", generation.error());
    service.clear_failures(body->email, request);
    service.forget_sessions(account->id);
    // The counterpart of remember_reset_token in on_forgot_password, under the e-mail from this
    // request, which was found equal to the account's.
    service.forget_reset_token(body->email);
    service.notify_account(account->id, notice("force_reauth", "password_reset"), std::nullopt,
                           true);
    return json_answer(
        200, common::json::write(wire::PasswordResetResponse{.key_generation = *generation}));
}

}  // namespace

// Setup needs a signed-in account; the other four are open because their callers cannot sign in,
// and each handler does its own checking. The table is static, so a RouteFamily that refers to it
// stays valid after the return. This family adds no tables of its own.
RouteFamily recovery_family() {
    static constexpr RouteSpec kRoutes[] = {
        {Route::RecoverySetup, Access::Bearer, on_recovery_setup},
        {Route::RecoveryStart, Access::Open, on_recovery_start},
        {Route::RecoveryComplete, Access::Open, on_recovery_complete},
        {Route::ForgotPassword, Access::Open, on_forgot_password},
        {Route::ResetPassword, Access::Open, on_reset_password},
    };
    return RouteFamily{.name = "recovery", .routes = kRoutes, .schema = {}};
}

}  // namespace corvane::cloud::routes
