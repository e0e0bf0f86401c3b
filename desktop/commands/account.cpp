#include "desktop/commands/account.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/kdf_check.hpp"
#include "core/rest/two_factor.hpp"
#include "crypto/kdf.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/commands/account_install.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "sync_protocol/registration_messages.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair once
// it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

namespace sp = sync_protocol;

constexpr std::string_view kAccountExists = "本设备已存在账户，请直接解锁；如需切换账户请先登出。";
constexpr std::string_view kSignInRefused = "邮箱、主密码或 Secret Key 有误，或账户不存在";
constexpr std::string_view kTwoFactorExpired = "Two-factor verification session expired";
constexpr std::string_view kKeyDoesNotOpen =
    "The cloud service's account key does not open with this password and Secret Key";

void mark_sync_offline(AppState& state) { state.sync_manager()->mark_offline(); }

std::string trim(std::string_view text) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    auto end = std::find_if_not(text.rbegin(), std::string_view::reverse_iterator(begin), space);
    return std::string(begin, end.base());
}

sp::RegisterRequest build_register_request(const std::string& email,
                                           const crypto::RegistrationBundle& bundle) {
    const crypto::AccountKeys& keys = bundle.account_keys;
    sp::RegisterRequest request;
    request.email = email;
    request.auth_hash_doubled = doubled_hash_hex(bundle.auth_hash);
    request.enc_symmetric_key = bundle.enc_symmetric_key;
    request.kdf_params = bundle.kdf_params;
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
void after_committed_failure(AppState& state, Shell& shell) {
    stop_current_account(state, shell);
    mark_sync_offline(state);
    account::set_cloud_reauth(state, true);
}

struct SignInCredentials {
    crypto::Key32 auth_hash;
    crypto::SecretKey secret_key;
};

// The master key, symmetric key and key material opened from a login answer.
struct PreparedRecovery {
    crypto::MasterKey master_key;
    crypto::SymmetricKey symmetric_key;
    core::session::V1KeyMaterial material;
};

AppResult<PreparedRecovery> prepare_recovered_session(std::string_view password,
                                                      const crypto::SecretKey& secret_key,
                                                      std::string_view email,
                                                      const sp::LoginResponse& answer) {
    // Costs from the service are checked before anything is derived with them, so that a
    // broken or hostile service cannot exhaust memory or time: the login hash was made
    // with the defaults, so those are the only costs an accepted login can mean.
    auto params = core::rest::check_sign_in_kdf_params(answer.kdf_params, crypto::KdfParams{});
    if (!params) return std::unexpected(AppError::key_material_invalid(std::move(params.error())));
    auto opened = crypto::UnlockedSession::unlock_with_params(password, secret_key, email,
                                                              answer.enc_symmetric_key, *params);
    // The service accepted the login made from these very credentials: a key that then does
    // not open with them is the service's fault, not a wrong password.
    if (!opened)
        return std::unexpected(AppError::key_material_invalid(std::string(kKeyDoesNotOpen)));
    auto master =
        crypto::derive_master_key_with_params(password, secret_key.bytes(), email, *params);
    if (!master) return std::unexpected(AppError::from(master.error()));
    if (answer.key_generation < 1)
        return std::unexpected(AppError::key_material_invalid("unsupported legacy key generation"));
    core::session::SessionHandle scratch;
    if (auto unwrapped = unwrap_v1_keys_into_session(scratch, *master, answer); !unwrapped)
        return std::unexpected(std::move(unwrapped.error()));
    auto material = scratch.get_v1_keys();
    if (!material)
        return std::unexpected(AppError::key_material_invalid("missing v1 key material"));
    return PreparedRecovery{.master_key = std::move(*master),
                            .symmetric_key = opened->symmetric_key(),
                            .material = std::move(*material)};
}

}  // namespace

std::string normalize_email(std::string_view email) {
    std::string out = trim(email);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return out;
}

std::optional<AppError> factor_request_error(const common::json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    const auto code = body.find("code");
    if (code == body.end() || !code->is_string()) return std::nullopt;
    std::string text = code->get<std::string>();
    if (!text.starts_with("auth/two_factor_") && text != "auth/unavailable" &&
        text != "rate_limit/exceeded")
        return std::nullopt;
    std::uint64_t retry = 0;
    // A negative or fractional wait is no wait the service can mean.
    if (const auto wait = body.find("retry_after_seconds");
        wait != body.end() && wait->is_number_unsigned())
        retry = wait->get<std::uint64_t>();
    return AppError::auth_request(std::move(text), retry);
}

boost::asio::awaitable<AppResult<RegisterResult>> register_account(AppState& state, Shell& shell,
                                                                   std::string email,
                                                                   common::SecretString password) {
    email = normalize_email(email);
    const std::string base = core::rest::builtin_api_base();

    auto bundle = co_await on_blocking_pool(
        [&] { return crypto::register_account(password.view(), email, crypto::KdfParams{}); });
    if (!bundle)
        co_return std::unexpected(AppError::internal("KDF register: " + bundle.error().message()));
    const common::SecretString display = bundle->secret_key.to_display_string();

    if (auto registered = co_await perform_cloud_register(state.http_client(), base, email,
                                                          build_register_request(email, *bundle));
        !registered)
        co_return std::unexpected(std::move(registered.error()));

    // The service has committed the account: from here on the answer carries the Secret
    // Key whatever fails, or the user would lose the only copy of it.
    const RegisterResult reauth{.secret_key_display = display, .requires_reauth = true};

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
    auto installed = co_await on_blocking_pool(
        [&] { return install_local_account(state, shell, std::move(install)); });
    if (!installed) {
        common::log_error("Registration committed but local installation failed: " +
                          installed.error().display());
        after_committed_failure(state, shell);
        co_return reauth;
    }

    auto master = co_await on_blocking_pool([&] {
        return crypto::derive_master_key_with_params(password.view(), bundle->secret_key.bytes(),
                                                     email, bundle->kdf_params);
    });
    if (!master) {
        common::log_error("Registration committed but local KDF failed: KDF derive master_key: " +
                          master.error().message());
        after_committed_failure(state, shell);
        co_return reauth;
    }

    auto signed_in =
        co_await perform_cloud_login(shell, state, std::nullopt, base, email,
                                     crypto::Key32(bundle->auth_hash), std::move(*master));
    if (!signed_in) {
        common::log_warn("Cloud login after register failed (sync will retry on next unlock): " +
                         common::log_escape(signed_in.error().display()));
        // A lock or another sign-in overtook this one: the configuration it left is not
        // ours to mark. The account is installed and its Secret Key stored, so the answer
        // still carries the key; the next unlock signs in again.
        if (signed_in.error().code() != AppErrorCode::SessionLocked) mark_sync_offline(state);
    }
    co_return RegisterResult{.secret_key_display = display, .requires_reauth = false};
}

boost::asio::awaitable<AppResult<UnlockResult>> recover_account(AppState& state, Shell& shell,
                                                                std::string email,
                                                                common::SecretString password,
                                                                common::SecretString secret_key,
                                                                std::optional<bool> overwrite_arg) {
    email = normalize_email(email);
    const bool overwrite = overwrite_arg.value_or(false);
    // A passkey ceremony still running belongs to an earlier sign-in, which this replaces.
    state.passkeys()->cancel_all();
    auto& slot = *state.pending_account_recovery();
    co_await clear_pending(slot);
    const core::account::AccountStore store(state.data_dir());
    if (store.exists() && !overwrite)
        co_return std::unexpected(AppError::invalid_input(std::string(kAccountExists)));

    const common::SecretString key_text(trim(secret_key.view()));
    auto credentials = co_await on_blocking_pool([&]() -> AppResult<SignInCredentials> {
        auto parsed = crypto::SecretKey::from_display_string(key_text.view());
        if (!parsed) return std::unexpected(AppError::invalid_input("Secret Key 格式有误"));
        // The account's own costs come only with the login answer.
        auto master = crypto::derive_master_key_with_params(password.view(), parsed->bytes(), email,
                                                            crypto::KdfParams{});
        if (!master) return std::unexpected(AppError::internal("KDF: " + master.error().message()));
        return SignInCredentials{.auth_hash = crypto::derive_auth_hash(*master),
                                 .secret_key = *parsed};
    });
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));

    auto outcome =
        co_await cloud_login_attempt(std::nullopt, state.http_client(),
                                     core::rest::builtin_api_base(), email, credentials->auth_hash);
    // Refused credentials are told apart from a service that cannot be reached or fails:
    // only a refusal says that the e-mail, password or Secret Key is wrong.
    if (!outcome) {
        if (outcome.error().code() == AppErrorCode::WrongPassword) {
            co_return std::unexpected(AppError::wrong_password(std::string(kSignInRefused)));
        }
        co_return std::unexpected(std::move(outcome.error()));
    }

    if (auto* demand = std::get_if<TwoFactorDemand>(&*outcome)) {
        PendingAccountRecovery parked{
            .email = email,
            .password = password,
            .pending_token = std::move(demand->pending_token),
            .expires_at = slot.now() + kPendingSignInLifetime,
            .id = common::Uuid::new_v4(),
            .secret_key = credentials->secret_key,
            .overwrite = overwrite,
        };
        co_await park_pending(slot, std::move(parked));
        co_return std::unexpected(
            AppError::two_factor_required("Two-factor verification required"));
    }
    co_return co_await finish_recover_account(
        state, shell, std::move(email), std::move(password), credentials->secret_key,
        std::move(std::get<sp::LoginResponse>(*outcome)), overwrite);
}

boost::asio::awaitable<AppResult<UnlockResult>> complete_recover_account_two_factor(
    AppState& state, Shell& shell, common::SecretString code_or_recovery) {
    const common::SecretString code(trim(code_or_recovery.view()));
    if (code.view().empty())
        co_return std::unexpected(AppError::invalid_input("请输入两步验证码或恢复码"));

    auto& slot = *state.pending_account_recovery();
    std::optional<PendingAccountRecovery> taken;
    sp::LoginResponse answer;
    {
        // Held across the request, so a cancel, a new sign-in or a second completion waits.
        auto guard = co_await slot.mutex().lock();
        auto& parked = slot.value();
        if (!parked)
            co_return std::unexpected(AppError::session_locked(std::string(kTwoFactorExpired)));
        if (slot.now() >= parked->expires_at) {
            parked.reset();
            co_return std::unexpected(AppError::session_locked(std::string(kTwoFactorExpired)));
        }
        if (core::account::AccountStore(state.data_dir()).exists() && !parked->overwrite) {
            parked.reset();
            co_return std::unexpected(AppError::invalid_input(std::string(kAccountExists)));
        }
        const sp::TwoFactorVerifyRequest body{
            .pending_token = parked->pending_token,
            .code_or_recovery = code,
            .device_name = std::nullopt,
            .device_type = std::string(sp::kDeviceTypeDesktop),
        };
        const std::string base = core::rest::builtin_api_base();
        const core::rest::Transport& client = *state.http_client();
        auto verified = co_await on_blocking_pool(
            [&] { return core::rest::verify_two_factor(client, base, body); });
        if (!verified) {
            const core::CoreError& error = verified.error();
            if (error.kind() == core::CoreError::Kind::Network) {
                std::string lowered = error.text();
                std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (lowered.find("pending token") != std::string::npos)
                    co_return std::unexpected(
                        AppError::session_locked(std::string(kTwoFactorExpired)));
                // A refused code comes as the authentication-request error; a network
                // error is a service that failed or was not reached, whatever numbers its
                // text holds (a port, a URL), never a wrong code.
            }
            co_return std::unexpected(AppError::from(error));
        }
        answer = std::move(*verified);
        taken = std::move(parked);
        parked.reset();
    }
    co_return co_await finish_recover_account(state, shell, std::move(taken->email),
                                              std::move(taken->password), taken->secret_key,
                                              std::move(answer), taken->overwrite);
}

boost::asio::awaitable<void> cancel_pending_account_recovery(AppState& state) {
    // Also the passkey completion of the parked sign-in, if it is under way.
    state.passkeys()->cancel_all();
    co_await clear_pending(*state.pending_account_recovery());
}

boost::asio::awaitable<AppResult<UnlockResult>> finish_recover_account(
    AppState& state, Shell& shell, std::string email, common::SecretString password,
    crypto::SecretKey secret_key, sp::LoginResponse answer, bool overwrite,
    std::optional<LeasedInstall> leased) {
    const auto lease_live = [&]() -> AppResult<void> {
        return leased ? leased->lease->ensure() : AppResult<void>{};
    };
    if (auto live = lease_live(); !live) co_return std::unexpected(std::move(live.error()));
    auto prepared = co_await on_blocking_pool(
        [&] { return prepare_recovered_session(password.view(), secret_key, email, answer); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    LocalInstallRequest install{
        .email = email,
        .master_password = password,
        .secret_key = secret_key,
        .secret_key_display = secret_key.to_display_string(),
        .enc_symmetric_key = answer.enc_symmetric_key,
        .kdf_params = answer.kdf_params,
        .prepared_symmetric_key = prepared->symmetric_key,
        .v1_key_material = prepared->material,
        .replace_mode = overwrite ? ReplaceMode::LockAndRemove : ReplaceMode::None,
        .persist_v1_key_material = false,
        .db_open_failure_prefix = "DB open: ",
    };
    if (auto live = lease_live(); !live) co_return std::unexpected(std::move(live.error()));
    auto installed = co_await on_blocking_pool([&]() -> AppResult<void> {
        const auto step = [&](LocalInstallRequest request) {
            return install_local_account(state, shell, std::move(request));
        };
        if (!leased) return step(std::move(install));
        return leased->lease->install(state.session(), state.sync_manager(),
                                      leased->session.generation, leased->session.unlocked,
                                      leased->configuration_version, std::move(install), step);
    });
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    if (auto live = lease_live(); !live) co_return std::unexpected(std::move(live.error()));

    const core::session::SessionSnapshot snapshot = state.session()->session_snapshot();
    if (!snapshot.unlocked)
        co_return std::unexpected(AppError::session_locked("Vault session changed"));
    const CloudSessionContext context =
        CloudSessionContext::capture(snapshot, *state.sync_manager());
    auto established = co_await establish_cloud_session_in_context(
        shell, state, std::move(answer), core::rest::builtin_api_base(),
        std::move(prepared->master_key), context);
    if (!established) {
        common::log_warn("Establish cloud session after recover failed: " +
                         common::log_escape(established.error().display()));
        mark_sync_offline(state);
    }
    account::set_cloud_reauth(state, false);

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

constexpr auto json_record(std::type_identity<RegisterResult>) {
    namespace j = common::json;
    return j::record<RegisterResult>(
        "RegisterResult", j::required("secret_key_display", &RegisterResult::secret_key_display),
        j::required("success", &RegisterResult::success),
        j::required("requires_reauth", &RegisterResult::requires_reauth));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RegisterResult);
