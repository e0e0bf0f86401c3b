/*
 * Recovers an account with its recovery code, and draws and uploads a new code for an unlocked
 * vault. recover_with_code first runs commit_recovery_with_code, which opens the keys held by the
 * service with the code, seals them again under a new password and a fresh Secret Key, and sends
 * them back; an error up to there is returned as an error. Later failures of installation or
 * sign-in are logged and show only in the flags of the answer. setup_recovery_code makes the
 * material that a recovery later opens, and compares session and sync configuration with its
 * starting point before and after the upload.
 */
#include "core/account/recovery.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/account/local_install.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/recovery.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "crypto/recovery.hpp"
#include "crypto/share.hpp"
#include "sync_protocol/base64_bytes.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::core::account {
namespace {

namespace json = common::json;
namespace rest = core::rest;

// 26 characters in groups of 4 make six full groups and a last one of 2, so with its six dashes
// the canonical form is 32 characters long.
constexpr std::size_t kCodeCharacters = 26;
constexpr std::size_t kCodeGroup = 4;

// Lower case and the digits 0, 1, 8 and 9 are refused, so the input must be in upper case before
// it is tested.
bool is_base32_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// A member holding standard padded base64, read into `out`; false when it is absent,
// not a string or not canonical base64.
bool read_base64_member(const json::Value& answer, std::string_view key,
                        std::vector<std::uint8_t>& out) {
    // An answer that is an array or a plain value counts as lacking the member, and find is called
    // on objects only.
    if (!answer.is_object()) return false;
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return false;
    // Only the encoding is checked here; the lengths of keys are checked in reseal_recovered_keys.
    return sync_protocol::Base64BytesCodec::read(*it, out).has_value();
}

}  // namespace

// Reports no error: text that cannot be a code comes back trimmed and in upper case, and fails
// later when it is used. Typing "abcdefghijklmnopqrstuvwxyz" gives
// "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ", and so does the same text with dashes in other places.
common::SecretString normalize_recovery_code_input(std::string_view typed) {
    common::SecretString upper(trim_unicode_whitespace(typed));
    // Changed in place inside the SecretString, so no plain string ever holds the code.
    for (char& c : upper.storage()) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    common::SecretString bare;
    for (const char c : upper.view()) {
        // Dashes are dropped wherever they stand, but an inner space stays and makes the alphabet
        // check below fail.
        if (c != '-') bare.push_back(c);
    }
    // The text returned here still has its dashes: "abc-def" has 6 characters without the dash,
    // not 26, and comes back as "ABC-DEF".
    if (bare.size() != kCodeCharacters || !std::ranges::all_of(bare.view(), is_base32_character))
        return upper;
    common::SecretString canonical;
    for (std::size_t i = 0; i < bare.size(); i += kCodeGroup) {
        if (i != 0) canonical.push_back('-');
        // For the last group i is 24 and substr is asked for 4 characters, but it stops at the end
        // and gives the remaining 2.
        canonical.append(bare.view().substr(i, kCodeGroup));
    }
    return canonical;
}

// The members are read in a fixed order and the first bad one decides the error. The material is
// returned only when complete, so the callers need no checks for absent members.
CoreResult<RecoveryStartMaterial> read_recovery_start_answer(const json::Value& answer) {
    RecoveryStartMaterial material;
    if (!read_base64_member(answer, "enc_recovery_key", material.enc_recovery_key))
        return std::unexpected(CoreError::other("Missing enc_recovery_key in response"));
    const auto generation = read_int32_member(answer, "key_generation");
    if (!generation)
        return std::unexpected(CoreError::key_material_invalid("Missing key generation"));
    // A generation of 0 is refused with a message other than that for a missing one. Refusing is
    // possible here because the new keys have not been sent yet; the password reset reads its
    // generation after the commit and has to carry on without one.
    if (*generation < 1)
        return std::unexpected(
            CoreError::key_material_invalid("unsupported legacy key generation"));
    material.key_generation = *generation;
    // Each entry pairs a member name with the field it fills. The pointers lead into the local
    // material, so the table must not outlive this call.
    const std::pair<std::string_view, std::vector<std::uint8_t>*> others[] = {
        {"enc_recovery_v1_vault_key", &material.enc_vault_key},
        {"enc_recovery_v1_share_ed25519_sk", &material.enc_share_ed25519_sk},
        {"enc_recovery_v1_share_x25519_sk", &material.enc_share_x25519_sk},
        {"share_ed25519_pk", &material.share_ed25519_pk},
        {"share_x25519_pk", &material.share_x25519_pk},
    };
    for (const auto& [key, out] : others) {
        // A member that is present but not proper base64 is also reported as missing.
        if (!read_base64_member(answer, key, *out))
            return std::unexpected(CoreError::key_material_invalid("Missing " + std::string(key)));
    }
    return material;
}

// Transport and decoding failures are settled first; only the remaining ones are judged by the
// body and status of the answer.
CoreError recovery_start_failure(const rest::EndpointError& error) {
    switch (error.failure) {
        case rest::EndpointFailure::Transport:
            return CoreError::network_failure(error.message);
        case rest::EndpointFailure::Decode:
            return CoreError::other(error.message);
        default:
            break;
    }
    // A demand for a second factor is recognised before the status is looked at, or a 400 or 401
    // carrying one would be taken for bad material or a wrong code.
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    if (error.status == 400)
        return CoreError::key_material_invalid(rest::message_or(error.body, "Recovery failed"));
    // One message covers three cases: a wrong e-mail, a wrong Recovery Code, and an account that
    // never had one set up.
    if (error.status == 401) {
        return CoreError::wrong_password(
            "邮箱或 Recovery Code 有误，或该账户未设置过 Recovery Code");
    }
    return CoreError::network_failure(error.message);
}

// A 401 means something else here than in recovery_start_failure: the service has already accepted
// the Recovery Code in the first step, so it is the two-factor code that is blamed.
CoreError recovery_complete_failure(const rest::EndpointError& error) {
    if (error.failure == rest::EndpointFailure::Transport)
        return CoreError::network_failure(error.message);
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    // The fallback is empty, so a body without a message cannot match. The test comes before the
    // 401 check, which would report a code that is still to be asked for as a wrong one.
    if (rest::message_or(error.body, "") == "two_factor_required")
        return CoreError::two_factor_required("Two-factor verification required");
    if (error.status == 400) {
        return CoreError::key_material_invalid(
            rest::message_or(error.body, "Recovery completion failed"));
    }
    if (error.status == 401) return CoreError::wrong_password("Invalid two-factor code");
    return CoreError::network_failure(error.message);
}

// Works on its arguments alone, without session, files or network, so a failure leaves nothing to
// undo. The symmetric key, vault key and sharing keys keep their values; only what seals them
// changes, from the Recovery Code to a master key made from the new password and a new Secret Key.
CoreResult<ResealedAccount> reseal_recovered_keys(std::string_view code,
                                                  std::string_view new_password,
                                                  std::string_view email,
                                                  const RecoveryStartMaterial& material) {
    auto symmetric_key =
        crypto::RecoveryCode::decrypt_symmetric_key(code, material.enc_recovery_key);
    // This first decryption is the test of the code itself. The blobs further down are opened with
    // the same code, so a failure there is reported as invalid key material and not as a wrong
    // code.
    if (!symmetric_key)
        return std::unexpected(CoreError::wrong_password("Recovery Code 无法解密（不匹配）"));
    // The old Secret Key is not asked for at any point; a new one takes its place.
    auto secret_key = crypto::SecretKey::generate();
    if (!secret_key) return std::unexpected(CoreError::other(secret_key.error().message()));
    // The costs are stored in the result first and read from there for the derivation, so the
    // request and the local account later name the very costs that were used. The empty fields are
    // filled one by one, and the result is returned only when all of them are set.
    ResealedAccount out{.secret_key = *secret_key,
                        .secret_key_display = secret_key->to_display_string(),
                        .kdf_params = crypto::new_account_costs(),
                        .enc_symmetric_key = {},
                        .auth_hash = {},
                        .enc_vault_key = {},
                        .enc_share_ed25519_sk = {},
                        .enc_share_x25519_sk = {}};
    auto master_key = crypto::derive_master_key_with_params(new_password, out.secret_key.bytes(),
                                                            email, out.kdf_params);
    if (!master_key) return std::unexpected(crypto_failure("KDF: ", master_key.error()));
    auto sealed = symmetric_key->encrypt_with(*master_key);
    if (!sealed) return std::unexpected(crypto_failure("encrypt: ", sealed.error()));
    out.enc_symmetric_key = std::move(*sealed);
    // Made from the same master key that seals the symmetric key, so one password and Secret Key
    // serve both for signing in and for opening the vault.
    out.auth_hash = crypto::derive_auth_hash(*master_key);

    auto vault_key = crypto::RecoveryCode::decrypt_blob(code, material.enc_vault_key);
    if (!vault_key)
        return std::unexpected(CoreError::key_material_invalid("Invalid recovery vault key"));
    auto ed25519 = crypto::RecoveryCode::decrypt_blob(code, material.enc_share_ed25519_sk);
    if (!ed25519)
        return std::unexpected(CoreError::key_material_invalid("Invalid recovery signing key"));
    auto x25519 = crypto::RecoveryCode::decrypt_blob(code, material.enc_share_x25519_sk);
    if (!x25519)
        return std::unexpected(CoreError::key_material_invalid("Invalid recovery sharing key"));
    constexpr std::size_t kKey = crypto::kKeySize;
    // Must come before the calls of fixed below: it makes spans of exactly kKey bytes without
    // looking at the size, so a shorter buffer would be read past its end.
    if (vault_key->size() != kKey || ed25519->size() != kKey || x25519->size() != kKey ||
        material.share_ed25519_pk.size() != kKey || material.share_x25519_pk.size() != kKey)
        return std::unexpected(
            CoreError::key_material_invalid("Recovery key material length mismatch"));
    const auto fixed = [](std::span<const std::uint8_t> bytes) {
        return std::span<const std::uint8_t, kKey>(bytes.data(), kKey);
    };
    // Each secret key must belong to the public key sent with it. A mixed-up pair stops here,
    // while the account at the service is still unchanged.
    if (!crypto::keypairs_match(fixed(ed25519->span()), fixed(material.share_ed25519_pk),
                                fixed(x25519->span()), fixed(material.share_x25519_pk)))
        return std::unexpected(
            CoreError::key_material_invalid("Recovery sharing keypairs do not match"));

    // The vault key is wrapped by the master key directly, while the two sharing keys below are
    // encrypted under a separate key derived from it.
    auto wrapped = crypto::VaultKey(crypto::Key32(fixed(vault_key->span()))).wrap(*master_key);
    if (!wrapped) return std::unexpected(crypto_failure("re-wrap vault_key: ", wrapped.error()));
    out.enc_vault_key = std::move(*wrapped);
    auto kek = crypto::derive_share_sk_wrap_kek(*master_key);
    if (!kek) return std::unexpected(CoreError::other(kek.error().message()));
    auto enc_ed = crypto::aead::encrypt(*kek, ed25519->span());
    if (!enc_ed) return std::unexpected(crypto_failure("re-wrap ed sk: ", enc_ed.error()));
    auto enc_x = crypto::aead::encrypt(*kek, x25519->span());
    if (!enc_x) return std::unexpected(crypto_failure("re-wrap x sk: ", enc_x.error()));
    out.enc_share_ed25519_sk = std::move(*enc_ed);
    out.enc_share_x25519_sk = std::move(*enc_x);
    return out;
}

// Runs in four steps, each on the pool and each needing the one before: derive the proof from the
// code, fetch the sealed keys with it, seal them again, and send them back. Nothing on this device
// is written here.
boost::asio::awaitable<CoreResult<ResealedAccount>> commit_recovery_with_code(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString code, common::SecretString new_password,
    std::optional<common::SecretString> totp_code, bool overwrite) {
    // Without overwrite, an existing account ends the recovery before any derivation or request,
    // with a message asking to sign out first. With overwrite the e-mail of the local account is
    // not compared, so the account recovered may be a different one.
    if (!overwrite && context.store().exists())
        co_return std::unexpected(
            CoreError::invalid_argument("本设备已存在账户，请先登出再恢复。"));

    auto auth = co_await on_pool(pool, [&]() -> CoreResult<common::SecretString> {
        auto derived = crypto::derive_recovery_auth(code.view());
        if (!derived) return std::unexpected(crypto_failure("Recovery auth: ", derived.error()));
        // The proof is sent as hex text in both requests; the code itself is not sent.
        return common::SecretString(common::hex_encode(derived->bytes()));
    });
    if (!auth) co_return std::unexpected(std::move(auth.error()));

    const std::string base = rest::builtin_api_base();
    const rest::Transport& client = *context.transport;
    auto material = co_await on_pool(pool, [&]() -> CoreResult<RecoveryStartMaterial> {
        auto answer = rest::start_recovery(
            client, base,
            sync_protocol::RecoveryStartRequest{.email = email, .recovery_auth = *auth});
        if (!answer) return std::unexpected(recovery_start_failure(answer.error()));
        // A refused request and an answer with bad members both end up as the error of this one
        // step.
        return read_recovery_start_answer(*answer);
    });
    if (!material) co_return std::unexpected(std::move(material.error()));

    auto resealed = co_await on_pool(pool, [&] {
        return reseal_recovered_keys(code.view(), new_password.view(), email, *material);
    });
    if (!resealed) co_return std::unexpected(std::move(resealed.error()));

    const auto& kdf = resealed->kdf_params;
    // The sealed keys are copied into the request, because the same account goes back to the
    // caller for the local installation.
    const sync_protocol::RecoveryCompleteRequest request{
        .auth_hash_doubled = doubled_hash_hex(resealed->auth_hash),
        .email = email,
        .enc_share_ed25519_sk = resealed->enc_share_ed25519_sk,
        .enc_share_x25519_sk = resealed->enc_share_x25519_sk,
        .enc_symmetric_key = resealed->enc_symmetric_key,
        .enc_vault_key = resealed->enc_vault_key,
        .kdf_params = {.algorithm = "argon2id",
                       .iterations = kdf.iterations,
                       .memory_kb = kdf.memory_kb,
                       .parallelism = kdf.parallelism},
        .recovery_auth = *auth,
        .totp_code = std::move(totp_code),
    };
    // The commit point: once this succeeds, the service holds the keys sealed under the new
    // password and Secret Key.
    auto completed = co_await on_pool(pool, [&]() -> CoreResult<void> {
        auto done = rest::complete_recovery(client, base, request);
        if (!done) return std::unexpected(recovery_complete_failure(done.error()));
        return {};
    });
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    co_return std::move(*resealed);
}

namespace {

// After the commit: a local failure locks the session and leaves the marker, so that the
// next unlock or start asks the user to sign in again; the new Secret Key is still shown.
RecoveredAccount needs_reauth(const AccountContext& context, std::string email,
                              common::SecretString secret_key_display) {
    // Locks whatever state the failed step left behind, so that vault_open = false in the answer
    // is true.
    context.session->lock();
    set_cloud_reauth(context, true);
    return RecoveredAccount{.email = std::move(email),
                            .secret_key_display = std::move(secret_key_display),
                            .requires_reauth = true,
                            .vault_open = false};
}

struct SignInKeys {
    crypto::MasterKey master_key;
    crypto::Key32 auth_hash;
};

// ResealedAccount does not carry the master key, so it is derived a second time. Password, Secret
// Key, e-mail and costs must be the same as in reseal_recovered_keys, or the auth hash would
// differ from the one the service has just stored.
CoreResult<SignInKeys> derive_for_sign_in(const AccountContext& context, std::string_view password,
                                          const ResealedAccount& keys, std::string_view email) {
    auto master = context.derive_master_key(password, keys.secret_key, email, keys.kdf_params);
    if (!master) return std::unexpected(crypto_failure("KDF: ", master.error()));
    SignInKeys out{.master_key = std::move(*master), .auth_hash = {}};
    // Reads the key from out, since the one in master has been moved away.
    out.auth_hash = crypto::derive_auth_hash(out.master_key);
    return out;
}

}  // namespace

boost::asio::awaitable<CoreResult<RecoveredAccount>> recover_with_code(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string email, common::SecretString code, common::SecretString new_password,
    std::optional<common::SecretString> totp_code, bool overwrite) {
    // The e-mail and new password are copied because the steps below use them again; the Recovery
    // Code and the two-factor code are not needed after the commit.
    auto committed = co_await commit_recovery_with_code(
        context, pool, email, std::move(code), new_password, std::move(totp_code), overwrite);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    // From here on the service holds the new keys: nothing below fails the command.
    ResealedAccount& keys = *committed;

    auto installed = co_await on_pool(pool, [&]() -> CoreResult<void> {
        // Replacing runs the full lock sequence and removes the old database files.
        return install_local_account(
            context, host,
            LocalInstallRequest{.email = email,
                                .master_password = new_password,
                                .secret_key = keys.secret_key,
                                .secret_key_display = keys.secret_key_display,
                                .enc_symmetric_key = keys.enc_symmetric_key,
                                .kdf_params = keys.kdf_params,
                                .prepared_symmetric_key = std::nullopt,
                                .v1_key_material = std::nullopt,
                                .replace_mode = overwrite ? ReplaceMode::Remove : ReplaceMode::None,
                                .persist_v1_key_material = false,
                                .db_open_failure_prefix = "DB open: "});
    });
    if (!installed) {
        common::log_error("Recovery committed but local installation failed: " +
                          installed.error().message());
        // The sync state is set here because needs_reauth only locks the session and sets the
        // marker.
        context.sync->mark_offline();
        co_return needs_reauth(context, std::move(email), std::move(keys.secret_key_display));
    }

    auto derived = co_await on_pool(
        pool, [&] { return derive_for_sign_in(context, new_password.view(), keys, email); });
    if (!derived) {
        common::log_error("Recovery committed but local KDF failed: " + derived.error().message());
        co_return needs_reauth(context, std::move(email), std::move(keys.secret_key_display));
    }

    // Stays false when the service merely could not be reached. A timeout gives requires_reauth
    // false, a demand for a second factor gives true, and in both cases the vault is reported
    // open.
    bool sign_in_again = false;
    auto signed_in = co_await sign_in(context, host, pool, std::nullopt, rest::builtin_api_base(),
                                      email, derived->auth_hash, derived->master_key);
    if (!signed_in) {
        common::log_warn("Cloud login after recovery failed: " +
                         common::log_escape(signed_in.error().message()));
        // Has to be tested before mark_offline: the session may by now belong to another unlock,
        // whose sync state must not be changed from here.
        if (is_session_locked(signed_in.error())) {
            // The vault was locked or replaced meanwhile: it opens with the new password and
            // Secret Key, and its sign-in comes with that unlock.
            set_cloud_reauth(context, true);
            co_return RecoveredAccount{.email = std::move(email),
                                       .secret_key_display = std::move(keys.secret_key_display),
                                       .requires_reauth = true,
                                       .vault_open = false};
        }
        context.sync->mark_offline();
        // Unreachable, the service is tried again at the next unlock. A second factor or a
        // refusal would stop every later silent sign-in as well: the user signs in again.
        if (!is_network_failure(signed_in.error())) {
            set_cloud_reauth(context, true);
            sign_in_again = true;
        }
    }
    co_return RecoveredAccount{.email = std::move(email),
                               .secret_key_display = std::move(keys.secret_key_display),
                               .requires_reauth = sign_in_again,
                               .vault_open = true};
}

namespace {

namespace sp = sync_protocol;

// Keeps the code beside the request made from it. The request holds only keys sealed under the
// code and a doubled hash, so this is where the text to show the user comes from.
struct SealedRecovery {
    common::SecretString code;
    sp::RecoverySetupRequest request;
};

// Draws the code and seals the account's keys under it. Every copy of a key taken out
// of the session wipes itself when this returns.
CoreResult<SealedRecovery> seal_under_new_code(const session::SessionHandle& session) {
    // Checked first so that a locked vault gives a session_locked error and not the general one of
    // a failed key read.
    if (!session.is_unlocked())
        return std::unexpected(CoreError::session_locked("Must be unlocked to setup recovery"));
    auto code = crypto::RecoveryCode::generate();
    if (!code)
        return std::unexpected(crypto_failure("Generate recovery code failed: ", code.error()));
    auto symmetric_key = session.get_symmetric_key_bytes();
    if (!symmetric_key) {
        return std::unexpected(
            CoreError::other("Get symmetric key failed: " + symmetric_key.error().message()));
    }
    SealedRecovery sealed{.code = code->text(), .request = {}};
    // The counterpart of decrypt_symmetric_key in reseal_recovered_keys, which opens this value
    // first to test the code.
    auto enc_recovery_key = code->encrypt_symmetric_key(*symmetric_key);
    if (!enc_recovery_key)
        return std::unexpected(
            crypto_failure("Encrypt with recovery code: ", enc_recovery_key.error()));
    sealed.request.enc_recovery_key = std::move(*enc_recovery_key);
    auto auth = code->auth();
    if (!auth) return std::unexpected(crypto_failure("Recovery auth: ", auth.error()));
    // The service is given the doubled hash only, while a recovery later sends the value before
    // doubling as its proof.
    sealed.request.recovery_auth_hash_doubled = doubled_hash_hex(*auth);

    const auto keys = session.get_v1_keys();
    // An unlocked vault may still lack these keys. The setup is then refused as a whole, because
    // read_recovery_start_answer accepts no answer in which one of them is missing.
    if (!keys)
        return std::unexpected(CoreError::session_locked("v1 keys not loaded — cloud-login again"));
    // The raw key bytes are sealed, as a recovery compares the length of what it opens with the
    // key size.
    auto vault_key = code->encrypt_blob(keys->vault_key.bytes());
    if (!vault_key) return std::unexpected(crypto_failure("enc v1 vault_key: ", vault_key.error()));
    auto ed25519 = code->encrypt_blob(keys->share_ed25519_sk.bytes());
    if (!ed25519) return std::unexpected(crypto_failure("enc v1 ed sk: ", ed25519.error()));
    auto x25519 = code->encrypt_blob(keys->share_x25519_sk.bytes());
    if (!x25519) return std::unexpected(crypto_failure("enc v1 x sk: ", x25519.error()));
    sealed.request.enc_recovery_v1_vault_key = std::move(*vault_key);
    sealed.request.enc_recovery_v1_share_ed25519_sk = std::move(*ed25519);
    sealed.request.enc_recovery_v1_share_x25519_sk = std::move(*x25519);
    return sealed;
}

}  // namespace

// The new code reaches the caller only after the service has stored the material for it; each
// earlier failure returns an error and the code is dropped.
boost::asio::awaitable<CoreResult<RecoverySetup>> setup_recovery_code(
    const AccountContext& context, boost::asio::thread_pool& pool) {
    const auto& session = context.session;
    const auto& sync = context.sync;
    // Both numbers are read before the configuration and the keys, so that a change at any later
    // moment shows up in the comparison. Read afterwards, they could already belong to a newer
    // sign-in.
    const std::uint64_t configuration = sync->configuration_version();
    const std::uint64_t session_generation = session->generation();
    auto config = sync->get_config();
    // An empty token counts as not being signed in to the cloud, which is what the message says.
    if (!config || config->access_token.empty())
        co_return std::unexpected(CoreError::other("未登录云端，无法上传 Recovery Code"));

    auto sealed = co_await on_pool(pool, [&] { return seal_under_new_code(*session); });
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));

    // A lock, sign-out or new sign-in while the keys were sealed: nothing is sent.
    const auto unchanged = [&] {
        // Being unlocked is not enough: the generation tells a vault that was locked and opened
        // again from the one this began with, and the configuration version does the same for the
        // cloud sign-in.
        return session->is_unlocked() && session->generation() == session_generation &&
               sync->configuration_version() == configuration;
    };
    if (!unchanged())
        co_return std::unexpected(CoreError::session_locked("Recovery setup session changed"));

    // The token goes only to the service that issued it: the configured server.
    const rest::Transport& client = *context.transport;
    auto sent = co_await on_pool(pool, [&]() -> CoreResult<void> {
        // Server address and token come from the one copy of the configuration taken at the start,
        // so they belong together even if the configuration changes during the request.
        auto done = rest::setup_recovery(client, config->server_url, config->access_token.view(),
                                         sealed->request);
        if (done) return {};
        // Only a transport failure is reported as a network failure; a refusal by the service
        // keeps its message under the general error.
        if (done.error().failure == rest::EndpointFailure::Transport)
            return std::unexpected(CoreError::network_failure(std::move(done.error().message)));
        return std::unexpected(CoreError::other(std::move(done.error().message)));
    });
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    // The service now holds material for this code: it is answered even when the session
    // changed meanwhile, since a code nobody knows could never be used or replaced knowingly.
    if (!unchanged())
        common::log_warn("Recovery Code stored by the cloud service while the session changed");
    // The sealed key is moved out of the request only now, when the upload no longer needs it.
    co_return RecoverySetup{.recovery_code = std::move(sealed->code),
                            .enc_recovery_key = std::move(sealed->request.enc_recovery_key)};
}

}  // namespace corvane::core::account
