#include "desktop/commands/password_reset.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "crypto/kdf.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/account_install.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/commands/reset_safety_copy.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/secret_key_item.hpp"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

std::vector<std::uint8_t> bytes_of(const crypto::SealedBlob& blob) {
    return {blob.begin(), blob.end()};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

boost::asio::awaitable<AppResult<void>> request_password_reset(AppState& state, std::string email) {
    co_return co_await on_blocking_pool([&]() -> AppResult<void> {
        auto sent = rest::request_password_reset(*state.http_client(), rest::builtin_api_base(),
                                                 sp::ForgotPasswordRequest{.email = email});
        if (!sent) return std::unexpected(AppError::network_error(std::move(sent.error().message)));
        return {};
    });
}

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

AppError password_reset_failure(const rest::EndpointError& error, bool code_given) {
    if (error.failure == rest::EndpointFailure::Transport)
        return AppError::network_error(error.message);
    if (auto factor = factor_request_error(error.body)) return std::move(*factor);
    const std::string message = rest::message_or(error.body, "reset failed");
    if (message == "two_factor_required") return AppError::two_factor_required("2FA_REQUIRED");
    if (error.status == 429) return AppError::rate_limited(message);
    if (error.status == 401 && code_given)
        return AppError::wrong_password("Invalid two-factor code");
    if (error.status >= 400 && error.status <= 499) return AppError::invalid_input(error.message);
    return AppError::network_error(error.message);
}

std::optional<std::int32_t> reset_answer_key_generation(const common::json::Value& answer) {
    // Generation 0 and below name no key material this client can use.
    auto generation = read_int32_member(answer, "key_generation");
    if (!generation || *generation < 1) return std::nullopt;
    return generation;
}

// GCC 12 reports the coroutine frame's own operator delete as mismatched when it inlines
// the frame's allocation (a known false positive); the frame is allocated and freed by
// the same awaitable frame functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<AppResult<CommittedReset>> commit_password_reset(
    AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp_code) {
    const core::account::AccountStore store(state.data_dir());
    if (store.exists()) {
        auto meta = store.load();
        if (!meta) co_return std::unexpected(AppError::internal(std::move(meta.error())));
        if (!equal_ignoring_ascii_case(meta->email, email)) {
            co_return std::unexpected(AppError::invalid_input(
                "Remove the current device account before resetting another account"));
        }
    }

    auto bundle = co_await on_blocking_pool([&]() -> AppResult<crypto::RegistrationBundle> {
        auto made = crypto::register_account(new_password.view(), email, crypto::KdfParams{});
        if (!made)
            return std::unexpected(AppError::internal("KDF register: " + made.error().message()));
        return std::move(*made);
    });
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    common::SecretString display = bundle->secret_key.to_display_string();

    const bool code_given = totp_code.has_value();
    const auto request = build_password_reset_request(*bundle, email, token, totp_code);
    auto answer = co_await on_blocking_pool([&]() -> AppResult<common::json::Value> {
        auto sent = rest::reset_password(*state.http_client(), rest::builtin_api_base(), request);
        if (!sent) return std::unexpected(password_reset_failure(sent.error(), code_given));
        return std::move(*sent);
    });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return CommittedReset{.bundle = std::move(*bundle),
                             .secret_key_display = std::move(display),
                             .key_generation = reset_answer_key_generation(*answer)};
}

namespace {

RegisterResult committed_answer(common::SecretString secret_key_display, bool requires_reauth) {
    return RegisterResult{.secret_key_display = std::move(secret_key_display),
                          .success = true,
                          .requires_reauth = requires_reauth};
}

}  // namespace

boost::asio::awaitable<AppResult<RegisterResult>> reset_password_impl(
    Shell& shell, AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp_code) {
    auto committed = co_await commit_password_reset(state, email, std::move(token), new_password,
                                                    std::move(totp_code));
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    // From here on the service holds the new keys: nothing below fails the command.
    CommittedReset& reset = *committed;
    const auto& session = state.session();

    // No backup, restore or password change runs while the account is replaced.
    auto backup_guard = co_await state.backup_lock()->lock();

    // Everything of the old account stops first: ceremonies, WebSocket, sync, session.
    run_lock_sequence(state, shell);

    const auto local_failure = [&](std::string_view what, std::string detail,
                                   bool offline) -> RegisterResult {
        common::log_error("Password reset committed but " + std::string(what) + ": " + detail);
        session->lock();
        if (offline) state.sync_manager()->mark_offline();
        account::set_cloud_reauth(state, true);
        return committed_answer(std::move(reset.secret_key_display), true);
    };

    auto installed = co_await on_blocking_pool([&]() -> AppResult<void> {
        (void)desktop::delete_secret_key(*state.keychain(), email);
        // Kept, not deleted: the old vault may hold changes that never reached the cloud.
        auto kept = move_old_account_aside(state.data_dir(), common::now_utc());
        if (!kept) return std::unexpected(AppError::internal(std::move(kept.error())));

        std::optional<core::session::V1KeyMaterial> material;
        if (reset.key_generation)
            material = bundle_key_material(reset.bundle.account_keys, *reset.key_generation);
        const bool usable = material.has_value();
        auto done = install_local_account(
            state, shell,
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
        if (!done) return done;
        // The account file and the keychain item are written, so the user can sign in
        // again; without a usable key generation the vault stays locked.
        if (!usable)
            return std::unexpected(
                AppError::key_material_invalid("reset response missing key_generation"));
        return {};
    });
    if (!installed) {
        co_return local_failure("local installation failed", installed.error().display(), true);
    }

    auto master = co_await on_blocking_pool([&]() -> AppResult<crypto::MasterKey> {
        auto derived = crypto::derive_master_key_with_params(
            new_password.view(), reset.bundle.secret_key.bytes(), email, reset.bundle.kdf_params);
        if (!derived)
            return std::unexpected(crypto_failure("KDF derive master_key: ", derived.error()));
        return std::move(*derived);
    });
    if (!master) co_return local_failure("local KDF failed", master.error().display(), false);

    auto signed_in =
        co_await perform_cloud_login(shell, state, std::nullopt, rest::builtin_api_base(), email,
                                     reset.bundle.auth_hash, std::move(*master));
    if (!signed_in) {
        common::log_warn("Cloud login after reset failed: " +
                         common::log_escape(signed_in.error().display()));
        // A vault locked or replaced meanwhile leaves the session as that left it.
        if (signed_in.error().code() != AppErrorCode::SessionLocked)
            state.sync_manager()->mark_offline();
        account::set_cloud_reauth(state, true);
        co_return committed_answer(std::move(reset.secret_key_display), true);
    }
    account::set_cloud_reauth(state, false);
    co_return committed_answer(std::move(reset.secret_key_display), false);
}

boost::asio::awaitable<AppResult<RegisterResult>> reset_password(
    Shell& shell, AppState& state, common::SecretString token, std::string email,
    common::SecretString new_password, std::optional<common::SecretString> totp_code) {
    std::string normalized_email = normalize_account_email(email);
    if (trim_unicode_whitespace(token.view()).empty() ||
        normalized_email.find('@') == std::string::npos) {
        co_return std::unexpected(
            AppError::invalid_input("Reset link must include a valid token and account email"));
    }
    const bool code_given = totp_code.has_value();
    auto& slot = *state.pending_password_reset();
    co_await clear_pending(slot);
    auto result = co_await reset_password_impl(shell, state, normalized_email, token, new_password,
                                               std::move(totp_code));
    if (!result && result.error().code() == AppErrorCode::TwoFactorRequired && !code_given) {
        PendingPasswordReset parked{.email = std::move(normalized_email),
                                    .token = std::move(token),
                                    .new_password = std::move(new_password),
                                    .expires_at = slot.now() + kPendingPasswordResetTtl};
        co_await park_pending(slot, std::move(parked));
    }
    co_return result;
}

boost::asio::awaitable<AppResult<RegisterResult>> complete_password_reset_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery) {
    // Another code may be tried until the parked reset expires.
    co_return co_await retry_parked(
        *state.pending_password_reset(), code_or_recovery,
        [&](const PendingPasswordReset& pending, common::SecretString& factor) {
            return reset_password_impl(shell, state, pending.email, pending.token,
                                       pending.new_password, std::move(factor));
        });
}

boost::asio::awaitable<void> cancel_pending_password_reset(AppState& state) {
    co_await clear_pending(*state.pending_password_reset());
}

#pragma GCC diagnostic pop

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> password_reset_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"request_password_reset", Async, true,
         async_command<&request_password_reset, Inject<AppState>, Arg<"email", std::string>>},
        {"reset_password", Async, true,
         async_command<&reset_password, Inject<Shell>, Inject<AppState>,
                       Arg<"token", common::SecretString>, Arg<"email", std::string>,
                       Arg<"new_password", common::SecretString>,
                       Arg<"totp_code", std::optional<common::SecretString>>>},
        {"complete_password_reset_two_factor", Async, true,
         async_command<&complete_password_reset_two_factor, Inject<Shell>, Inject<AppState>,
                       Arg<"code_or_recovery", common::SecretString>>},
        {"cancel_pending_password_reset", Async, false,
         async_command<&cancel_pending_password_reset, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
