#include "desktop/commands/recovery.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/recovery.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "crypto/recovery.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/account_install.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/state/account_files.hpp"
#include "sync_protocol/base64_bytes.hpp"

namespace corvane::desktop::commands {
namespace {

namespace json = common::json;
namespace rest = core::rest;

constexpr std::size_t kCodeCharacters = 26;
constexpr std::size_t kCodeGroup = 4;

bool is_base32_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// A member holding standard padded base64, read into `out`; false when it is absent,
// not a string or not canonical base64.
bool read_base64_member(const json::Value& answer, std::string_view key,
                        std::vector<std::uint8_t>& out) {
    if (!answer.is_object()) return false;
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return false;
    return sync_protocol::Base64BytesCodec::read(*it, out).has_value();
}

}  // namespace

common::SecretString normalize_recovery_code_input(std::string_view typed) {
    common::SecretString upper(trim_unicode_whitespace(typed));
    for (char& c : upper.storage()) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    common::SecretString bare;
    for (const char c : upper.view()) {
        if (c != '-') bare.push_back(c);
    }
    if (bare.size() != kCodeCharacters || !std::ranges::all_of(bare.view(), is_base32_character))
        return upper;
    common::SecretString canonical;
    for (std::size_t i = 0; i < bare.size(); i += kCodeGroup) {
        if (i != 0) canonical.push_back('-');
        canonical.append(bare.view().substr(i, kCodeGroup));
    }
    return canonical;
}

AppResult<RecoveryStartMaterial> read_recovery_start_answer(const json::Value& answer) {
    RecoveryStartMaterial material;
    if (!read_base64_member(answer, "enc_recovery_key", material.enc_recovery_key))
        return std::unexpected(AppError::internal("Missing enc_recovery_key in response"));
    const auto generation = read_int32_member(answer, "key_generation");
    if (!generation)
        return std::unexpected(AppError::key_material_invalid("Missing key generation"));
    if (*generation < 1)
        return std::unexpected(AppError::key_material_invalid("unsupported legacy key generation"));
    material.key_generation = *generation;
    const std::pair<std::string_view, std::vector<std::uint8_t>*> others[] = {
        {"enc_recovery_v1_vault_key", &material.enc_vault_key},
        {"enc_recovery_v1_share_ed25519_sk", &material.enc_share_ed25519_sk},
        {"enc_recovery_v1_share_x25519_sk", &material.enc_share_x25519_sk},
        {"share_ed25519_pk", &material.share_ed25519_pk},
        {"share_x25519_pk", &material.share_x25519_pk},
    };
    for (const auto& [key, out] : others) {
        if (!read_base64_member(answer, key, *out))
            return std::unexpected(AppError::key_material_invalid("Missing " + std::string(key)));
    }
    return material;
}

AppError recovery_start_failure(const rest::EndpointError& error) {
    switch (error.failure) {
        case rest::EndpointFailure::Transport:
            return AppError::network_error(error.message);
        case rest::EndpointFailure::Decode:
            return AppError::internal(error.message);
        default:
            break;
    }
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    if (error.status == 400)
        return AppError::key_material_invalid(rest::message_or(error.body, "Recovery failed"));
    if (error.status == 401) {
        return AppError::wrong_password(
            "邮箱或 Recovery Code 有误，或该账户未设置过 Recovery Code");
    }
    return AppError::network_error(error.message);
}

AppError recovery_complete_failure(const rest::EndpointError& error) {
    if (error.failure == rest::EndpointFailure::Transport)
        return AppError::network_error(error.message);
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    if (rest::message_or(error.body, "") == "two_factor_required")
        return AppError::two_factor_required("Two-factor verification required");
    if (error.status == 400) {
        return AppError::key_material_invalid(
            rest::message_or(error.body, "Recovery completion failed"));
    }
    if (error.status == 401) return AppError::wrong_password("Invalid two-factor code");
    return AppError::network_error(error.message);
}

AppResult<ResealedAccount> reseal_recovered_keys(std::string_view code,
                                                 std::string_view new_password,
                                                 std::string_view email,
                                                 const RecoveryStartMaterial& material) {
    auto symmetric_key =
        crypto::RecoveryCode::decrypt_symmetric_key(code, material.enc_recovery_key);
    if (!symmetric_key)
        return std::unexpected(AppError::wrong_password("Recovery Code 无法解密（不匹配）"));
    auto secret_key = crypto::SecretKey::generate();
    if (!secret_key) return std::unexpected(AppError::internal(secret_key.error().message()));
    ResealedAccount out{.secret_key = *secret_key,
                        .secret_key_display = secret_key->to_display_string(),
                        .kdf_params = crypto::KdfParams{},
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
    out.auth_hash = crypto::derive_auth_hash(*master_key);

    auto vault_key = crypto::RecoveryCode::decrypt_blob(code, material.enc_vault_key);
    if (!vault_key)
        return std::unexpected(AppError::key_material_invalid("Invalid recovery vault key"));
    auto ed25519 = crypto::RecoveryCode::decrypt_blob(code, material.enc_share_ed25519_sk);
    if (!ed25519)
        return std::unexpected(AppError::key_material_invalid("Invalid recovery signing key"));
    auto x25519 = crypto::RecoveryCode::decrypt_blob(code, material.enc_share_x25519_sk);
    if (!x25519)
        return std::unexpected(AppError::key_material_invalid("Invalid recovery sharing key"));
    constexpr std::size_t kKey = crypto::kKeySize;
    if (vault_key->size() != kKey || ed25519->size() != kKey || x25519->size() != kKey ||
        material.share_ed25519_pk.size() != kKey || material.share_x25519_pk.size() != kKey)
        return std::unexpected(
            AppError::key_material_invalid("Recovery key material length mismatch"));
    const auto fixed = [](std::span<const std::uint8_t> bytes) {
        return std::span<const std::uint8_t, kKey>(bytes.data(), kKey);
    };
    if (!crypto::keypairs_match(fixed(ed25519->span()), fixed(material.share_ed25519_pk),
                                fixed(x25519->span()), fixed(material.share_x25519_pk)))
        return std::unexpected(
            AppError::key_material_invalid("Recovery sharing keypairs do not match"));

    auto wrapped = crypto::VaultKey(crypto::Key32(fixed(vault_key->span()))).wrap(*master_key);
    if (!wrapped) return std::unexpected(crypto_failure("re-wrap vault_key: ", wrapped.error()));
    out.enc_vault_key = std::move(*wrapped);
    auto kek = crypto::derive_share_sk_wrap_kek(*master_key);
    if (!kek) return std::unexpected(AppError::internal(kek.error().message()));
    auto enc_ed = crypto::aead::encrypt(*kek, ed25519->span());
    if (!enc_ed) return std::unexpected(crypto_failure("re-wrap ed sk: ", enc_ed.error()));
    auto enc_x = crypto::aead::encrypt(*kek, x25519->span());
    if (!enc_x) return std::unexpected(crypto_failure("re-wrap x sk: ", enc_x.error()));
    out.enc_share_ed25519_sk = std::move(*enc_ed);
    out.enc_share_x25519_sk = std::move(*enc_x);
    return out;
}

// GCC 12 reports the coroutine frame's own operator delete as mismatched when it inlines
// the frame's allocation (a known false positive); the frame is allocated and freed by
// the same awaitable frame functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<AppResult<ResealedAccount>> commit_recovery_with_code(
    AppState& state, std::string email, common::SecretString code,
    common::SecretString new_password, std::optional<common::SecretString> totp_code,
    bool overwrite) {
    if (!overwrite && core::account::AccountStore(state.data_dir()).exists())
        co_return std::unexpected(AppError::invalid_input("本设备已存在账户，请先登出再恢复。"));

    auto auth = co_await on_blocking_pool([&]() -> AppResult<common::SecretString> {
        auto derived = crypto::derive_recovery_auth(code.view());
        if (!derived) return std::unexpected(crypto_failure("Recovery auth: ", derived.error()));
        return common::SecretString(common::hex_encode(derived->bytes()));
    });
    if (!auth) co_return std::unexpected(std::move(auth.error()));

    const std::string base = rest::builtin_api_base();
    const rest::Transport& client = *state.http_client();
    auto material = co_await on_blocking_pool([&]() -> AppResult<RecoveryStartMaterial> {
        auto answer = rest::start_recovery(
            client, base,
            sync_protocol::RecoveryStartRequest{.email = email, .recovery_auth = *auth});
        if (!answer) return std::unexpected(recovery_start_failure(answer.error()));
        return read_recovery_start_answer(*answer);
    });
    if (!material) co_return std::unexpected(std::move(material.error()));

    auto resealed = co_await on_blocking_pool(
        [&] { return reseal_recovered_keys(code.view(), new_password.view(), email, *material); });
    if (!resealed) co_return std::unexpected(std::move(resealed.error()));

    const auto& kdf = resealed->kdf_params;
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
    auto completed = co_await on_blocking_pool([&]() -> AppResult<void> {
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
RecoverByCodeResult needs_reauth(AppState& state, std::string email,
                                 common::SecretString secret_key_display) {
    state.session()->lock();
    account::set_cloud_reauth(state, true);
    return RecoverByCodeResult{.success = true,
                               .email = std::move(email),
                               .secret_key_display = std::move(secret_key_display),
                               .items = {},
                               .folders = {},
                               .requires_reauth = true};
}

}  // namespace

boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code_impl(
    AppState& state, Shell& shell, std::string email, common::SecretString code,
    common::SecretString new_password, std::optional<common::SecretString> totp_code,
    bool overwrite) {
    auto committed = co_await commit_recovery_with_code(state, email, std::move(code), new_password,
                                                        std::move(totp_code), overwrite);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    // From here on the service holds the new keys: nothing below fails the command.
    ResealedAccount& keys = *committed;

    auto installed = co_await on_blocking_pool([&]() -> AppResult<void> {
        // Replacing runs the full lock sequence and removes the old database files.
        return install_local_account(
            state, shell,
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
                          installed.error().display());
        state.sync_manager()->mark_offline();
        co_return needs_reauth(state, std::move(email), std::move(keys.secret_key_display));
    }

    struct Derived {
        crypto::MasterKey master_key;
        crypto::Key32 auth_hash;
    };
    auto derived = co_await on_blocking_pool([&]() -> AppResult<Derived> {
        auto master = crypto::derive_master_key_with_params(
            new_password.view(), keys.secret_key.bytes(), email, keys.kdf_params);
        if (!master) return std::unexpected(crypto_failure("KDF: ", master.error()));
        Derived out{.master_key = std::move(*master), .auth_hash = {}};
        out.auth_hash = crypto::derive_auth_hash(out.master_key);
        return out;
    });
    if (!derived) {
        common::log_error("Recovery committed but local KDF failed: " + derived.error().display());
        co_return needs_reauth(state, std::move(email), std::move(keys.secret_key_display));
    }

    bool sign_in_again = false;
    auto signed_in =
        co_await perform_cloud_login(shell, state, std::nullopt, rest::builtin_api_base(), email,
                                     derived->auth_hash, derived->master_key);
    if (!signed_in) {
        common::log_warn("Cloud login after recovery failed: " +
                         common::log_escape(signed_in.error().display()));
        if (signed_in.error().code() == AppErrorCode::SessionLocked) {
            // The vault was locked or replaced meanwhile: it opens with the new password and
            // Secret Key, and its sign-in comes with that unlock.
            account::set_cloud_reauth(state, true);
            co_return RecoverByCodeResult{.success = true,
                                          .email = std::move(email),
                                          .secret_key_display = std::move(keys.secret_key_display),
                                          .items = {},
                                          .folders = {},
                                          .requires_reauth = true};
        }
        state.sync_manager()->mark_offline();
        // Unreachable, the service is tried again at the next unlock. A second factor or a
        // refusal would stop every later silent sign-in as well: the user signs in again.
        if (signed_in.error().code() != AppErrorCode::NetworkError) {
            account::set_cloud_reauth(state, true);
            sign_in_again = true;
        }
    }

    auto listed = collect_items_and_folders(*state.session());
    if (!listed) {
        common::log_error("Recovery committed but local vault read failed: " +
                          listed.error().display());
        co_return needs_reauth(state, std::move(email), std::move(keys.secret_key_display));
    }
    co_return RecoverByCodeResult{.success = true,
                                  .email = std::move(email),
                                  .secret_key_display = std::move(keys.secret_key_display),
                                  .items = std::move(listed->first),
                                  .folders = std::move(listed->second),
                                  .requires_reauth = sign_in_again};
}

boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code(
    Shell& shell, AppState& state, std::string email, common::SecretString recovery_code,
    common::SecretString new_password, std::optional<bool> overwrite,
    std::optional<common::SecretString> totp_code) {
    std::string normalized_email = normalize_account_email(email);
    common::SecretString code = normalize_recovery_code_input(recovery_code.view());
    const bool replace = overwrite.value_or(false);
    const bool code_given = totp_code.has_value();
    auto& slot = *state.pending_recovery_code();
    co_await clear_pending(slot);
    auto result = co_await recover_with_recovery_code_impl(
        state, shell, normalized_email, code, new_password, std::move(totp_code), replace);
    if (!result && result.error().code() == AppErrorCode::TwoFactorRequired && !code_given) {
        PendingRecoveryCode parked{.email = std::move(normalized_email),
                                   .recovery_code = std::move(code),
                                   .new_password = std::move(new_password),
                                   .overwrite = replace,
                                   .expires_at = slot.now() + kPendingRecoveryCodeTtl};
        co_await park_pending(slot, std::move(parked));
    }
    co_return result;
}

boost::asio::awaitable<AppResult<RecoverByCodeResult>> complete_recovery_code_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery) {
    // Another code may be tried until the parked attempt expires.
    co_return co_await retry_parked(
        *state.pending_recovery_code(), code_or_recovery,
        [&](const PendingRecoveryCode& pending, common::SecretString& factor) {
            return recover_with_recovery_code_impl(state, shell, pending.email,
                                                   pending.recovery_code, pending.new_password,
                                                   std::move(factor), pending.overwrite);
        });
}

boost::asio::awaitable<void> cancel_pending_recovery_code(AppState& state) {
    co_await clear_pending(*state.pending_recovery_code());
}

#pragma GCC diagnostic pop

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> recovery_command_rows() {
    using enum CommandKind;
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

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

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
