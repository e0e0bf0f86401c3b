/*
 * Resets a forgotten password and rebuilds this device's vault under the new keys. The work splits
 * at the moment the service accepts the reset: commit_password_reset checks the local account,
 * makes a fresh key bundle and sends it, and an error up to there goes back as an error.
 * reset_password then does the local part, where a failure is logged and shows only as
 * requires_reauth in the answer. Key derivation, requests and file work run through on_pool in
 * lambdas that capture the coroutine's locals by reference, so each one is awaited before those
 * locals end.
 */
#include "core/account/password_reset.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/account/local_install.hpp"
#include "core/account/reset_safety_copy.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"

namespace corvane::core::account {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

// Copies rather than moves, because the sealed keys of the bundle are needed again when the vault
// is installed after the request.
std::vector<std::uint8_t> bytes_of(const crypto::SealedBlob& blob) {
    return {blob.begin(), blob.end()};
}

// Only A to Z are folded: "Ann" equals "ann", while bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // The sizes are compared first, since this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

boost::asio::awaitable<CoreResult<void>> request_password_reset(const AccountContext& context,
                                                                boost::asio::thread_pool& pool,
                                                                std::string email) {
    // The lambda reads the e-mail from the coroutine frame, which lives until the await ends;
    // context is a plain reference that the caller must keep alive that long.
    co_return co_await on_pool(pool, [&]() -> CoreResult<void> {
        auto sent = rest::request_password_reset(*context.transport, rest::builtin_api_base(),
                                                 sp::ForgotPasswordRequest{.email = email});
        // Every kind of endpoint failure, a refused status as much as a lost connection, becomes a
        // network failure with its own message.
        if (!sent)
            return std::unexpected(CoreError::network_failure(std::move(sent.error().message)));
        return {};
    });
}

// The auth hash goes out only in its doubled form and the secret keys only sealed. The costs are
// taken from the bundle, which also supplies them to the local installation, so both sides name
// the same ones.
sp::PasswordResetRequest build_password_reset_request(
    const crypto::RegistrationBundle& bundle, std::string_view email,
    const common::SecretString& token, const std::optional<common::SecretString>& totp_code) {
    const auto& keys = bundle.account_keys;
    const auto& kdf = bundle.kdf_params;
    return sp::PasswordResetRequest{
        .auth_hash_doubled = doubled_hash_hex(bundle.auth_hash),
        .email = std::string(email),
        .enc_share_ed25519_sk = bytes_of(keys.enc_share_ed25519_sk),
        .enc_share_x25519_sk = bytes_of(keys.enc_share_x25519_sk),
        .enc_symmetric_key = bytes_of(bundle.enc_symmetric_key),
        .enc_vault_key = bytes_of(keys.enc_vault_key),
        // The algorithm is named by the protocol, whatever the bundle carries.
        .kdf_params = {.algorithm = "argon2id",
                       .iterations = kdf.iterations,
                       .memory_kb = kdf.memory_kb,
                       .parallelism = kdf.parallelism},
        .share_ed25519_pk = keys.share_ed25519_pk,
        .share_pubkey_fingerprint = keys.share_pubkey_fingerprint,
        .share_x25519_pk = keys.share_x25519_pk,
        .token = token,
        .totp_code = totp_code,
    };
}

// The order of the checks decides the result. A 401 whose message is "two_factor_required" must
// become a request for the second factor even when a code was given, so the message is looked at
// before the status.
CoreError password_reset_failure(const rest::EndpointError& error, bool code_given) {
    if (error.failure == rest::EndpointFailure::Transport)
        return CoreError::network_failure(error.message);
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    const std::string message = rest::message_or(error.body, "reset failed");
    if (message == "two_factor_required") return CoreError::two_factor_required("2FA_REQUIRED");
    // Stands before the general 4xx check, which would otherwise turn a 429 into an invalid
    // argument.
    if (error.status == 429) return CoreError::rate_limited(message);
    // A 401 is blamed on the code only if one was sent; without a code it falls through to the
    // next check and becomes an invalid argument.
    if (error.status == 401 && code_given)
        return CoreError::wrong_password("Invalid two-factor code");
    if (error.status >= 400 && error.status <= 499)
        return CoreError::invalid_argument(error.message);
    // What is left, a 503 for instance, is treated like an unreachable service.
    return CoreError::network_failure(error.message);
}

// Gives no error of its own, because the service has already committed when the answer is read;
// replace_local_account decides what a missing generation means.
std::optional<std::int32_t> reset_answer_key_generation(const common::json::Value& answer) {
    // Generation 0 and below name no key material this client can use.
    auto generation = read_int32_member(answer, "key_generation");
    if (!generation || *generation < 1) return std::nullopt;
    return generation;
}

// Strings and secrets are taken by value so that they live in the coroutine frame across each
// suspension.
boost::asio::awaitable<CoreResult<CommittedReset>> commit_password_reset(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString token, common::SecretString new_password,
    std::optional<common::SecretString> totp_code) {
    const AccountStore store = context.store();
    // A device without an account file skips this check and may reset any account.
    if (store.exists()) {
        auto meta = store.load();
        // An account file that cannot be read stops the reset, since its e-mail cannot be
        // compared.
        if (!meta) co_return std::unexpected(CoreError::other(std::move(meta.error())));
        // The local account is moved aside after the commit, so it must be the one being reset.
        if (!equal_ignoring_ascii_case(meta->email, email)) {
            co_return std::unexpected(CoreError::invalid_argument(
                "Remove the current device account before resetting another account"));
        }
    }

    auto bundle = co_await on_pool(pool, [&]() -> CoreResult<crypto::RegistrationBundle> {
        auto made =
            crypto::register_account(new_password.view(), email, crypto::new_account_costs());
        if (!made)
            return std::unexpected(CoreError::other("KDF register: " + made.error().message()));
        return std::move(*made);
    });
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    // Taken now, while the bundle is still whole; it is moved into the result at the end.
    common::SecretString display = bundle->secret_key.to_display_string();

    const bool code_given = totp_code.has_value();
    const auto request = build_password_reset_request(*bundle, email, token, totp_code);
    auto answer = co_await on_pool(pool, [&]() -> CoreResult<common::json::Value> {
        auto sent = rest::reset_password(*context.transport, rest::builtin_api_base(), request);
        if (!sent) return std::unexpected(password_reset_failure(sent.error(), code_given));
        return std::move(*sent);
    });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return CommittedReset{.bundle = std::move(*bundle),
                             .secret_key_display = std::move(display),
                             .key_generation = reset_answer_key_generation(*answer)};
}

namespace {

Registered committed_answer(common::SecretString secret_key_display, bool requires_reauth) {
    return Registered{.secret_key_display = std::move(secret_key_display),
                      .requires_reauth = requires_reauth};
}

// The old account moved aside and the new empty vault installed; the old Secret Key item
// goes first, as the new account's is written by the installation.
CoreResult<void> replace_local_account(const AccountContext& context, AccountHost& host,
                                       const std::string& email,
                                       const common::SecretString& new_password,
                                       const CommittedReset& reset) {
    (void)context.secret_keys->remove(email);  // a stale item is replaced just below
    // Kept, not deleted: the old vault may hold changes that never reached the cloud.
    auto kept = move_old_account_aside(context.data_dir, context.session->clock()->now());
    // The installation below asks for no replacing (ReplaceMode::None), so it goes on only once
    // the old account is out of the way.
    if (!kept) return std::unexpected(CoreError::other(std::move(kept.error())));

    std::optional<session::V1KeyMaterial> material;
    if (reset.key_generation)
        material = bundle_key_material(reset.bundle.account_keys, *reset.key_generation);
    // Asked of the material itself and before it is moved into the request, since the value is
    // needed again after the installation.
    const bool usable = material.has_value();
    auto done = install_local_account(
        context, host,
        LocalInstallRequest{.email = email,
                            .master_password = new_password,
                            .secret_key = reset.bundle.secret_key,
                            .secret_key_display = reset.secret_key_display,
                            .enc_symmetric_key = reset.bundle.enc_symmetric_key,
                            .kdf_params = reset.bundle.kdf_params,
                            .prepared_symmetric_key = std::nullopt,
                            .v1_key_material = std::move(material),
                            .replace_mode = ReplaceMode::None,
                            .persist_v1_key_material = usable,
                            .db_open_failure_prefix = "DB open failed: "});
    // An installation error takes precedence over a missing key generation, which is reported only
    // once the files are written.
    if (!done) return done;
    // The account file and the keychain item are written, so the user can sign in
    // again; without a usable key generation the vault stays locked.
    if (!usable)
        return std::unexpected(
            CoreError::key_material_invalid("reset response missing key_generation"));
    return {};
}

}  // namespace

boost::asio::awaitable<CoreResult<Registered>> reset_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string email, common::SecretString token, common::SecretString new_password,
    std::optional<common::SecretString> totp_code) {
    // The e-mail and new password are copied because installation, key derivation and sign-in
    // still need them; the token and the code are used up here.
    auto committed = co_await commit_password_reset(context, pool, email, std::move(token),
                                                    new_password, std::move(totp_code));
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    // From here on the service holds the new keys: nothing below fails the command.
    CommittedReset& reset = *committed;
    const auto& session = context.session;

    // No backup, restore or password change runs while the account is replaced.
    auto backup_guard = co_await context.backup_lock->lock();

    // Everything of the old account stops first: ceremonies, WebSocket, sync, session.
    host.stop_current_account();

    // Moves the Secret Key text out of reset, so it may run only once; both callers return its
    // result at once.
    const auto local_failure = [&](std::string_view what, std::string detail,
                                   bool offline) -> Registered {
        common::log_error("Password reset committed but " + std::string(what) + ": " + detail);
        session->lock();
        if (offline) context.sync->mark_offline();
        set_cloud_reauth(context, true);
        return committed_answer(std::move(reset.secret_key_display), true);
    };

    auto installed = co_await on_pool(
        pool, [&] { return replace_local_account(context, host, email, new_password, reset); });
    // A reset answer without a usable key_generation also ends here: the files are written, the
    // vault is locked, and the user gets the Secret Key with requires_reauth true.
    if (!installed) {
        co_return local_failure("local installation failed", installed.error().message(), true);
    }

    // The password, Secret Key, e-mail and costs must be the ones the bundle was made with, or the
    // result would not match the auth hash sent below.
    auto master = co_await on_pool(pool, [&]() -> CoreResult<crypto::MasterKey> {
        auto derived = context.derive_master_key(new_password.view(), reset.bundle.secret_key,
                                                 email, reset.bundle.kdf_params);
        if (!derived)
            return std::unexpected(crypto_failure("KDF derive master_key: ", derived.error()));
        return std::move(*derived);
    });
    if (!master) co_return local_failure("local KDF failed", master.error().message(), false);

    auto signed_in = co_await sign_in(context, host, pool, std::nullopt, rest::builtin_api_base(),
                                      email, reset.bundle.auth_hash, std::move(*master));
    // Unlike a local failure, a failed sign-in does not lock the session here, as the new vault is
    // already installed.
    if (!signed_in) {
        common::log_warn("Cloud login after reset failed: " +
                         common::log_escape(signed_in.error().message()));
        // A vault locked or replaced meanwhile leaves the session as that left it.
        if (!is_session_locked(signed_in.error())) context.sync->mark_offline();
        set_cloud_reauth(context, true);
        co_return committed_answer(std::move(reset.secret_key_display), true);
    }
    // The marker is cleared only after the service has accepted the sign-in.
    set_cloud_reauth(context, false);
    co_return committed_answer(std::move(reset.secret_key_display), false);
}

}  // namespace corvane::core::account
