/*
 * Creates a new account with the cloud service, and signs this device in to an account that
 * already exists. Registration derives a key bundle, has the service accept it, then installs the
 * account locally and signs in; once the service has accepted, later failures no longer come back
 * as errors but as an answer that carries the Secret Key. A new device goes through separate
 * calls: a login attempt, a second-factor check where one is asked for, and a finishing call that
 * opens the login answer's keys, installs them and starts the cloud session. Derivations and
 * installs run on the thread pool while the coroutine waits, so their lambdas can refer to its
 * locals.
 */
#include "core/account/registration.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/log.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/kdf_check.hpp"
#include "core/rest/two_factor.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::core::account {
namespace {

namespace sp = sync_protocol;

// One text names all the causes together, because attempt_new_device_sign_in sees only a refusal
// and cannot say which of them applies.
constexpr std::string_view kSignInRefused = "邮箱、主密码或 Secret Key 有误，或账户不存在";
// Stands for two failures in prepare_recovered_session: the master key could not be derived, or
// the symmetric key did not open under it.
constexpr std::string_view kKeyDoesNotOpen =
    "The cloud service's account key does not open with this password and Secret Key";

// Copies into the request only what the service is to hold: sealed keys, public keys, the KDF
// parameters and the login hash in its doubled form. The bundle's Secret Key is left out, which is
// why register_account must hand it to the user itself.
sp::RegisterRequest build_register_request(const std::string& email,
                                           const crypto::RegistrationBundle& bundle) {
    const crypto::AccountKeys& keys = bundle.account_keys;
    sp::RegisterRequest request;
    request.email = email;
    request.auth_hash_doubled = doubled_hash_hex(bundle.auth_hash);
    request.enc_symmetric_key = bundle.enc_symmetric_key;
    request.kdf_params = bundle.kdf_params;
    // Set on the request's copy only; the bundle's own parameters stay as they were and are the
    // ones used later for the local install and the second derivation.
    request.kdf_params.algorithm = "argon2id";
    request.keys.enc_vault_key = keys.enc_vault_key;
    request.keys.enc_share_ed25519_sk = keys.enc_share_ed25519_sk;
    request.keys.enc_share_x25519_sk = keys.enc_share_x25519_sk;
    request.keys.share_ed25519_pk = keys.share_ed25519_pk;
    request.keys.share_x25519_pk = keys.share_x25519_pk;
    request.keys.share_pubkey_fingerprint = keys.share_pubkey_fingerprint;
    return request;
}

// The service holds credentials this device could not install: nothing of any account may
// keep running, and the next start asks for a new sign-in.
void after_committed_failure(const AccountContext& context, AccountHost& host) {
    // Reached from register_account when the install, or the derivation that follows it, fails. A
    // failed sign-in does not come here, because the account is usable on this device by then.
    host.stop_current_account();
    context.sync->mark_offline();
    set_cloud_reauth(context, true);
}

// The parsed Secret Key travels with the hash because finishing the sign-in derives the master key
// a second time and needs it again.
struct SignInCredentials {
    crypto::Key32 auth_hash;
    crypto::SecretKey secret_key;
};

// Blocking, so it is called on the pool. The master key is dropped on return and only the login
// hash derived from it is kept; prepare_recovered_session derives the key again once the login
// answer has brought the account's parameters.
CoreResult<SignInCredentials> derive_sign_in_credentials(const AccountContext& context,
                                                         std::string_view email,
                                                         std::string_view password,
                                                         std::string_view key_text) {
    // Parsed before the derivation, so a mistyped key is answered as an invalid argument without
    // the cost of the KDF and without a login request.
    auto parsed = crypto::SecretKey::from_display_string(key_text);
    if (!parsed) return std::unexpected(CoreError::invalid_argument("Secret Key 格式有误"));
    // The account's own costs come only with the login answer.
    auto master = context.derive_master_key(password, *parsed, email, crypto::new_account_costs());
    if (!master) return std::unexpected(CoreError::other("KDF: " + master.error().message()));
    return SignInCredentials{.auth_hash = crypto::derive_auth_hash(*master), .secret_key = *parsed};
}

// The master key, symmetric key and key material opened from a login answer.
struct PreparedRecovery {
    // The symmetric key and the key material go into the local install; the master key is kept
    // back for establish_cloud_session.
    crypto::MasterKey master_key;
    crypto::SymmetricKey symmetric_key;
    session::V1KeyMaterial material;
};

// Blocking. Works only on the login answer and a session of its own, so a failure at any step
// leaves the device's account and its current session untouched. The steps build on each other:
// checked costs give the master key, which opens the symmetric key and then the sharing and vault
// keys.
CoreResult<PreparedRecovery> prepare_recovered_session(const AccountContext& context,
                                                       std::string_view password,
                                                       const crypto::SecretKey& secret_key,
                                                       std::string_view email,
                                                       const sp::LoginResponse& answer) {
    // Costs from the service are checked before anything is derived with them, so that a
    // broken or hostile service cannot exhaust memory or time: the login hash was made
    // with the defaults, so those are the only costs an accepted login can mean.
    auto params = rest::check_sign_in_kdf_params(answer.kdf_params, crypto::new_account_costs());
    if (!params) return std::unexpected(CoreError::key_material_invalid(std::move(params.error())));
    // The service accepted the login made from these very credentials: a key that then does
    // not open with them is the service's fault, not a wrong password. One derivation
    // serves both the symmetric key and the account's other keys.
    auto master = context.derive_master_key(password, secret_key, email, *params);
    // Stays empty if either the derivation or the decryption fails, so that one check below
    // answers both with the same error.
    std::optional<crypto::SymmetricKey> symmetric;
    if (master) {
        if (auto opened = crypto::SymmetricKey::decrypt_with(*master, answer.enc_symmetric_key))
            symmetric.emplace(std::move(*opened));
    }
    if (!symmetric)
        return std::unexpected(CoreError::key_material_invalid(std::string(kKeyDoesNotOpen)));
    // Generation 0 or a negative one is refused before anything is unwrapped; 1 is the lowest that
    // passes.
    if (answer.key_generation < 1)
        return std::unexpected(
            CoreError::key_material_invalid("unsupported legacy key generation"));
    // A throwaway session receives the unwrapped keys, so the device's real session is not changed
    // before the install. It shares only the clock; the material is taken out of it and the rest
    // ends with this function.
    session::SessionHandle scratch(context.session->clock());
    if (auto unwrapped = unwrap_v1_keys_into_session(scratch, *master, answer); !unwrapped)
        return std::unexpected(std::move(unwrapped.error()));
    auto material = scratch.get_v1_keys();
    if (!material)
        return std::unexpected(CoreError::key_material_invalid("missing v1 key material"));
    return PreparedRecovery{.master_key = std::move(*master),
                            .symmetric_key = std::move(*symmetric),
                            .material = std::move(*material)};
}

}  // namespace

// An error is returned only up to the service's acceptance. After that each path answers a
// Registered, and requires_reauth tells whether this device still has to sign in.
boost::asio::awaitable<CoreResult<Registered>> register_account(const AccountContext& context,
                                                                AccountHost& host,
                                                                boost::asio::thread_pool& pool,
                                                                std::string email,
                                                                common::SecretString password) {
    // Normalized before any use: the e-mail is an input of both derivations and part of the
    // request, and a different spelling in one of them would give keys that do not match.
    email = normalize_email(email);
    const std::string base = rest::builtin_api_base();

    auto bundle = co_await on_pool(pool, [&] {
        return crypto::register_account(password.view(), email, crypto::new_account_costs());
    });
    if (!bundle)
        co_return std::unexpected(CoreError::other("KDF register: " + bundle.error().message()));
    const common::SecretString display = bundle->secret_key.to_display_string();

    if (auto registered = co_await register_with_service(context, pool, base, email,
                                                         build_register_request(email, *bundle));
        !registered)
        co_return std::unexpected(std::move(registered.error()));

    // The service has committed the account: from here on the answer carries the Secret
    // Key whatever fails, or the user would lose the only copy of it.
    const Registered reauth{.secret_key_display = display, .requires_reauth = true};

    LocalInstallRequest install{
        .email = email,
        .master_password = password,
        .secret_key = bundle->secret_key,
        .secret_key_display = std::nullopt,
        .enc_symmetric_key = bundle->enc_symmetric_key,
        .kdf_params = bundle->kdf_params,
        .prepared_symmetric_key = std::nullopt,
        .v1_key_material = bundle_key_material(bundle->account_keys, 1),
        .replace_mode = ReplaceMode::None,
        .persist_v1_key_material = true,
        .db_open_failure_prefix = "DB open failed: ",
    };
    // The request is moved into the install, but its keys and parameters were copied from the
    // bundle, which is still needed for the derivation and the sign-in below.
    auto installed = co_await on_pool(
        pool, [&] { return install_local_account(context, host, std::move(install)); });
    if (!installed) {
        common::log_error("Registration committed but local installation failed: " +
                          installed.error().message());
        after_committed_failure(context, host);
        co_return reauth;
    }

    // Repeats the derivation with the bundle's own Secret Key and parameters to get the master key
    // that sign_in takes over.
    auto master = co_await on_pool(pool, [&] {
        return context.derive_master_key(password.view(), bundle->secret_key, email,
                                         bundle->kdf_params);
    });
    if (!master) {
        common::log_error("Registration committed but local KDF failed: KDF derive master_key: " +
                          master.error().message());
        after_committed_failure(context, host);
        co_return reauth;
    }

    auto signed_in = co_await sign_in(context, host, pool, std::nullopt, base, email,
                                      crypto::Key32(bundle->auth_hash), std::move(*master));
    if (!signed_in) {
        common::log_warn("Cloud login after register failed (sync will retry on next unlock): " +
                         common::log_escape(signed_in.error().message()));
        // A lock or another sign-in overtook this one: the configuration it left is not
        // ours to mark. The account is installed and its Secret Key stored, so the answer
        // still carries the key; the next unlock signs in again.
        if (!is_session_locked(signed_in.error())) context.sync->mark_offline();
    }
    co_return Registered{.secret_key_display = display, .requires_reauth = false};
}

// Passes when there is no account file, or when there is one and overwrite is set. It removes
// nothing itself: the replacing happens in the install, through ReplaceMode::LockAndRemove.
CoreResult<void> check_device_free(const AccountContext& context, bool overwrite) {
    if (context.store().exists() && !overwrite)
        return std::unexpected(CoreError::invalid_argument(std::string(kAccountExists)));
    return {};
}

// Installs nothing. The answer pairs the login outcome with the parsed Secret Key, since the
// caller needs both to finish the sign-in.
boost::asio::awaitable<CoreResult<NewDeviceAttempt>> attempt_new_device_sign_in(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString password, common::SecretString secret_key_text, bool overwrite) {
    // Comes first, so that a device already holding an account is refused before the slow
    // derivation and before the service is asked.
    if (auto free = check_device_free(context, overwrite); !free)
        co_return std::unexpected(std::move(free.error()));
    // Trimmed so that blanks pasted around the key do not make it fail as malformed.
    const common::SecretString key_text(trim_space(secret_key_text.view()));
    auto credentials = co_await on_pool(pool, [&] {
        return derive_sign_in_credentials(context, email, password.view(), key_text.view());
    });
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));

    auto outcome = co_await login_attempt(context, pool, std::nullopt, rest::builtin_api_base(),
                                          email, credentials->auth_hash);
    // Refused credentials are told apart from a service that cannot be reached or fails:
    // only a refusal says that the e-mail, password or Secret Key is wrong.
    if (!outcome) {
        if (outcome.error().kind() == CoreError::Kind::WrongPassword)
            co_return std::unexpected(CoreError::wrong_password(std::string(kSignInRefused)));
        co_return std::unexpected(std::move(outcome.error()));
    }
    co_return NewDeviceAttempt{.secret_key = credentials->secret_key,
                               .outcome = std::move(*outcome)};
}

// Trades the pending token and a code for the same kind of login answer that
// finish_new_device_sign_in works from.
boost::asio::awaitable<CoreResult<sp::LoginResponse>> verify_new_device_factor(
    const AccountContext& context, boost::asio::thread_pool& pool,
    common::SecretString pending_token, common::SecretString code) {
    const sp::TwoFactorVerifyRequest body{
        .pending_token = pending_token,
        .code_or_recovery = code,
        .device_name = std::nullopt,
        .device_type = std::string(sp::kDeviceTypeDesktop),
    };
    const std::string base = rest::builtin_api_base();
    const rest::Transport& client = *context.transport;
    auto verified =
        co_await on_pool(pool, [&] { return rest::verify_two_factor(client, base, body); });
    if (!verified) {
        const CoreError& error = verified.error();
        if (error.kind() == CoreError::Kind::Network) {
            std::string lowered = error.text();
            // Lower-cased so the search ignores case: "Pending Token expired" becomes "pending
            // token expired" and is answered as an expired second factor. The unsigned char
            // parameter matters, as std::tolower is undefined for negative values, which bytes of
            // UTF-8 text can be.
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lowered.find("pending token") != std::string::npos)
                co_return std::unexpected(
                    CoreError::session_locked(std::string(kTwoFactorExpired)));
            // A refused code comes as the authentication-request error; a network error is
            // a service that failed or was not reached, whatever numbers its text holds (a
            // port, a URL), never a wrong code.
        }
        co_return std::unexpected(error);
    }
    co_return std::move(*verified);
}

// An error does not prove that the device is unchanged: the last guard check and the unlocked
// check come after the install.
boost::asio::awaitable<CoreResult<void>> finish_new_device_sign_in(const AccountContext& context,
                                                                   AccountHost& host,
                                                                   boost::asio::thread_pool& pool,
                                                                   NewDeviceSignIn sign_in_data,
                                                                   const InstallGuard* guard) {
    // Without a guard this succeeds at once. It is asked again around the slow steps, because the
    // state it watches may change while the coroutine is suspended.
    const auto guard_live = [&]() -> CoreResult<void> {
        return guard ? guard->ensure() : CoreResult<void>{};
    };
    NewDeviceSignIn& s = sign_in_data;
    if (auto live = guard_live(); !live) co_return std::unexpected(std::move(live.error()));
    auto prepared = co_await on_pool(pool, [&] {
        return prepare_recovered_session(context, s.password.view(), s.secret_key, s.email,
                                         s.answer);
    });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    // The answer's fields are copied, not moved, because the whole answer is still needed for the
    // cloud session. The symmetric key is passed along already opened.
    LocalInstallRequest install{
        .email = s.email,
        .master_password = s.password,
        .secret_key = s.secret_key,
        .secret_key_display = s.secret_key.to_display_string(),
        .enc_symmetric_key = s.answer.enc_symmetric_key,
        .kdf_params = s.answer.kdf_params,
        .prepared_symmetric_key = prepared->symmetric_key,
        .v1_key_material = prepared->material,
        .replace_mode = s.overwrite ? ReplaceMode::LockAndRemove : ReplaceMode::None,
        .persist_v1_key_material = false,
        .db_open_failure_prefix = "DB open: ",
    };
    if (auto live = guard_live(); !live) co_return std::unexpected(std::move(live.error()));
    // With a guard, the request and the step are both handed to it and the install is reached
    // through the step; without one the step runs directly.
    auto installed = co_await on_pool(pool, [&]() -> CoreResult<void> {
        const InstallGuard::Step step = [&](LocalInstallRequest request) {
            return install_local_account(context, host, std::move(request));
        };
        if (!guard) return step(std::move(install));
        return guard->install(std::move(install), step);
    });
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    if (auto live = guard_live(); !live) co_return std::unexpected(std::move(live.error()));

    // Read once after the install, so the unlocked check and the captured context describe the
    // same moment. A vault locked in the meantime ends the sign-in here.
    const session::SessionSnapshot snapshot = context.session->session_snapshot();
    if (!snapshot.unlocked)
        co_return std::unexpected(CoreError::session_locked(std::string(kVaultSessionChanged)));
    const CloudSessionContext captured = CloudSessionContext::capture(snapshot, *context.sync);
    // Last use of the login answer and the master key, so both are moved; neither may be read
    // below.
    auto established = co_await establish_cloud_session(context, host, pool, std::move(s.answer),
                                                        rest::builtin_api_base(),
                                                        std::move(prepared->master_key), captured);
    if (!established) {
        common::log_warn("Establish cloud session after recover failed: " +
                         common::log_escape(established.error().message()));
        context.sync->mark_offline();
    }
    set_cloud_reauth(context, false);
    co_return CoreResult<void>{};
}

}  // namespace corvane::core::account
