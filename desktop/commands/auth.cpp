#include "desktop/commands/auth.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/account.hpp"
#include "core/session/password_unlock.hpp"
#include "core/session/perf_log.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/secret_key.hpp"
#include "desktop/commands/cloud_restore.hpp"
#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/update_recovery.hpp"
#include "runtime/corvane_runtime.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace session_ns = core::session;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kNotConfigured = "Cloud sync not configured";
inline constexpr std::string_view kInvalidSecretKey = "Invalid SecretKey: ";
inline constexpr std::string_view kBiometricReason = "使用 Touch ID 解锁 Corvane";

// The last step reads every item: a damaged page there is the database's damage, which
// the lock screen names (with the backups), not a failure of the unlock.
AppError unlock_step_failure(const core::CoreError& error) {
    if (error.kind() == core::CoreError::Kind::DatabaseCorrupted) {
        return AppError::database_error(std::string(kVaultDamaged) + ": " + error.message());
    }
    return AppError::internal("Unlock failed: " + error.message());
}

AppError unlock_failure(session_ns::PasswordUnlockError error) {
    switch (error.stage) {
        case session_ns::PasswordUnlockStage::OpenDatabase:
            return AppError::wrong_password("Wrong password or corrupted database");
        case session_ns::PasswordUnlockStage::MigrateDatabaseKey:
            return AppError::database_error("DB key migration failed: " + error.error.message());
        case session_ns::PasswordUnlockStage::DeriveKey:
            return AppError::wrong_password("KDF failed: " + error.error.message());
        case session_ns::PasswordUnlockStage::RestoreKeyMaterial:
            return AppError::key_material_invalid("Restore local v1 key material failed: " +
                                                  error.error.message());
        case session_ns::PasswordUnlockStage::Unlock:
            break;
    }
    return unlock_step_failure(error.error);
}

AppResult<UnlockResult> unlock_answer(session_ns::SessionHandle& session, std::string email) {
    auto rows = collect_items_and_folders(session);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return UnlockResult{.success = true,
                        .email = std::move(email),
                        .items = std::move(rows->first),
                        .folders = std::move(rows->second)};
}

// The configuration the account requests are sent with, or "Cloud sync not configured".
AppResult<core::sync::SyncConfig> cloud_config(AppState& state) {
    auto config = state.sync_manager()->get_config();
    if (!config) return std::unexpected(AppError::session_locked(std::string(kNotConfigured)));
    return std::move(*config);
}

AppError account_request_failure(rest::EndpointError error) {
    if (error.failure == rest::EndpointFailure::Decode) {
        return AppError::internal(std::move(error.message));
    }
    return AppError::network_error(std::move(error.message));
}

AppResult<UnlockResult> biometric_unlock_blocking(const core::account::AccountMeta& meta,
                                                  const crypto::Key32& key,
                                                  session_ns::SessionHandle& session,
                                                  AutoLockManager& auto_lock,
                                                  const std::filesystem::path& db_path) {
    const auto start = Clock::now();
    if (!meta.biometric_enc_symmetric_key || !meta.biometric_enc_db_key) {
        return std::unexpected(AppError::not_found("Biometric not configured"));
    }
    auto symmetric = crypto::SymmetricKey::decrypt_with(key, *meta.biometric_enc_symmetric_key);
    if (!symmetric) {
        return std::unexpected(AppError::internal("Decrypt biometric symmetric key failed"));
    }
    auto db_key_bytes = crypto::aead::decrypt(key, *meta.biometric_enc_db_key);
    if (!db_key_bytes) {
        return std::unexpected(AppError::internal("Decrypt biometric db key failed"));
    }
    if (db_key_bytes->size() != crypto::kKeySize) {
        return std::unexpected(AppError::internal("Biometric db key length mismatch"));
    }
    const crypto::DatabaseKey db_key(crypto::Key32(
        std::span<const std::uint8_t, crypto::kKeySize>(db_key_bytes->data(), crypto::kKeySize)));
    auto db = storage::Database::open(db_path, db_key);
    if (!db)
        return std::unexpected(AppError::database_error("DB open failed: " + db.error().message()));
    crypto::UnlockedSession opened(std::move(*symmetric));
    if (meta.enc_v1_key_material) {
        auto restored =
            session.restore_encrypted_v1_key_material(opened, *meta.enc_v1_key_material);
        if (!restored) {
            return std::unexpected(AppError::key_material_invalid(
                "Restore local v1 key material failed: " + restored.error().message()));
        }
    }
    session.set_db(std::move(*db));
    if (auto unlocked = session.unlock_with_session(std::move(opened)); !unlocked) {
        return std::unexpected(unlock_step_failure(unlocked.error()));
    }
    auto_lock.record_activity();
    auto answer = unlock_answer(session, meta.email);
    common::log_info("[perf] === TOTAL BIOMETRIC UNLOCK (no Argon2id): " +
                     session_ns::duration_text(Clock::now() - start) + " ===");
    return answer;
}

AppResult<void> setup_biometric_blocking(const std::filesystem::path& data_dir,
                                         std::string_view password,
                                         const SecretKeySource& secret_keys,
                                         os::Biometric& biometric) {
    const core::account::AccountStore store(data_dir);
    auto meta = store.load();
    if (!meta) return std::unexpected(AppError::internal(std::move(meta.error())));
    auto secret_key = stored_secret_key(secret_keys, meta->email, "SecretKey not found in keychain",
                                        kInvalidSecretKey);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    auto opened = crypto::UnlockedSession::unlock_with_params(
        password, *secret_key, meta->email, meta->enc_symmetric_key, meta->kdf_params);
    if (!opened) return std::unexpected(AppError::wrong_password("Wrong master password"));
    const crypto::DatabaseKey db_key =
        crypto::derive_db_key(password, secret_key->bytes(), meta->email);
    auto biometric_key = crypto::random_key();
    if (!biometric_key) {
        return std::unexpected(
            AppError::internal("RNG failed: " + biometric_key.error().message()));
    }
    auto sealed_symmetric = crypto::aead::encrypt(*biometric_key, opened->symmetric_key().bytes());
    if (!sealed_symmetric) {
        return std::unexpected(
            AppError::internal("Encrypt symmetric key: " + sealed_symmetric.error().message()));
    }
    auto sealed_db_key = crypto::aead::encrypt(*biometric_key, db_key.bytes());
    if (!sealed_db_key) {
        return std::unexpected(
            AppError::internal("Encrypt db key: " + sealed_db_key.error().message()));
    }
    if (auto kept = biometric.store_key(os::kKeychainService, meta->email, *biometric_key); !kept) {
        return std::unexpected(AppError::internal(std::move(kept.error())));
    }
    meta->biometric_enc_symmetric_key = std::move(*sealed_symmetric);
    meta->biometric_enc_db_key = std::move(*sealed_db_key);
    if (auto saved = store.save(*meta); !saved) {
        return std::unexpected(AppError::internal(std::move(saved.error())));
    }
    common::log_info("Biometric unlock enabled (v2 derived-key)");
    return {};
}

}  // namespace

AppResult<std::pair<std::vector<VaultItemSummaryDto>, std::vector<FolderInfo>>>
collect_items_and_folders(session_ns::SessionHandle& session) {
    std::vector<VaultItemSummaryDto> items;
    for (auto& summary : session.list_items()) {
        items.push_back(VaultItemSummaryDto::from(std::move(summary)));
    }
    std::vector<FolderInfo> folders;
    if (auto rows = session.with_db([](storage::Database& db) { return db.list_folders(); })) {
        for (const auto& folder : *rows) folders.push_back(FolderInfo::from(folder));
    }
    return std::pair(std::move(items), std::move(folders));
}

namespace {

// The stored Secret Key for the unlock; a keychain that could not be asked says so, and
// its own text goes only to the log.
AppResult<crypto::SecretKey> keychain_secret_key(
    const std::function<std::expected<StoredSecretKey, std::string>(std::string_view)>& read,
    std::string_view email) {
    auto stored = read(email);
    if (!stored) return std::unexpected(AppError::internal(std::move(stored.error())));
    if (stored->key) return parse_secret_key(stored->key->view(), kInvalidSecretKey);
    if (stored->keychain_failure) {
        common::log_warn("Keychain unavailable: " + *stored->keychain_failure);
        return std::unexpected(AppError::secret_key_not_found(std::string(kKeychainUnavailable)));
    }
    return std::unexpected(AppError::secret_key_not_found(std::string(kNoStoredSecretKey)));
}

}  // namespace

AppResult<UnlockResult> perform_password_unlock(PasswordUnlockInput input) {
    const auto start = Clock::now();
    const core::account::AccountStore store(input.data_dir);
    auto meta = store.load();
    if (!meta) return std::unexpected(AppError::internal(std::move(meta.error())));

    const std::optional<common::SecretString> typed = std::move(input.secret_key_override);
    auto secret_key = typed ? parse_secret_key(typed->view(), kInvalidSecretKey)
                            : keychain_secret_key(input.read_secret_key, meta->email);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));

    std::optional<std::span<const std::uint8_t>> material;
    if (meta->enc_v1_key_material) material = *meta->enc_v1_key_material;
    const session_ns::PasswordUnlockRequest request{.db_path = store.paths().db_path(),
                                                    .password = input.password.view(),
                                                    .secret_key = *secret_key,
                                                    .email = meta->email,
                                                    .enc_symmetric_key = meta->enc_symmetric_key,
                                                    .kdf_params = meta->kdf_params,
                                                    .enc_v1_key_material = material};
    if (auto unlocked = session_ns::unlock_with_password(*input.session, request); !unlocked) {
        return std::unexpected(unlock_failure(std::move(unlocked.error())));
    }
    // The typed key replaces the stored one only once it has opened the vault.
    if (typed) input.keep_secret_key(meta->email, typed->view());
    input.auto_lock->record_activity();
    auto answer = unlock_answer(*input.session, std::move(meta->email));
    common::log_info("[perf] === TOTAL UNLOCK: " + session_ns::duration_text(Clock::now() - start) +
                     " ===");
    return answer;
}

boost::asio::awaitable<AppResult<UnlockResult>> unlock(
    Shell& shell, AppState& state, common::SecretString password,
    std::optional<common::SecretString> secret_key_override) {
    auto& limiter = state.runtime()->unlock_limiter();
    if (const std::uint64_t wait = limiter.remaining_wait_secs(); wait > 0) {
        co_return std::unexpected(AppError::rate_limited("Too many failed attempts. Please wait " +
                                                         std::to_string(wait) +
                                                         " seconds before trying again."));
    }
    common::SecretString kept = password;
    auto keychain = state.keychain();
    PasswordUnlockInput input{
        .data_dir = state.data_dir(),
        .password = std::move(password),
        .secret_key_override = std::move(secret_key_override),
        .session = state.session(),
        .auto_lock = state.auto_lock(),
        .read_secret_key =
            [keychain](std::string_view email) {
                return desktop::read_secret_key(*keychain, email);
            },
        .keep_secret_key =
            [keychain, held = state.held_secret_key(), session = state.session()](
                std::string_view email, std::string_view secret_key) {
                if (auto stored = desktop::store_secret_key(*keychain, email, secret_key);
                    !stored) {
                    // The session still needs it (the cloud sign-in after this unlock).
                    common::log_warn(stored.error() + "; the Secret Key is kept for this session");
                    held->hold(std::string(email), session->generation(),
                               common::SecretString(secret_key));
                }
            }};
    // Captures by reference only: the frame owns the input while the pool works on it.
    auto result =
        co_await on_blocking_pool([&] { return perform_password_unlock(std::move(input)); });
    if (!result) {
        limiter.record_failure();
        co_return result;
    }
    limiter.record_success();
    // Only a successful unlock restores the cloud session; a failed one never signs in.
    if (!state.update_recovery()->read_only()) {
        establish_cloud_session_after_unlock(co_await boost::asio::this_coro::executor, shell,
                                             state, std::move(kept));
    }
    co_return result;
}

boost::asio::awaitable<AppResult<UnlockResult>> unlock_with_biometric(Shell& shell,
                                                                      AppState& state) {
    auto meta = core::account::AccountStore(state.data_dir()).load();
    if (!meta) co_return std::unexpected(AppError::internal(std::move(meta.error())));
    auto biometric = state.biometric();
    // The prompt and the keychain read block; this platform answers at once that it
    // has no biometric unlock, through the prompt's failure.
    auto prompted =
        co_await on_blocking_pool([&] { return biometric->authenticate(kBiometricReason); });
    if (!prompted) co_return std::unexpected(AppError::internal(std::move(prompted.error())));
    auto key = co_await on_blocking_pool(
        [&] { return biometric->get_key(os::kKeychainService, meta->email); });
    if (!key) {
        co_return std::unexpected(
            AppError::not_found("Biometric unlock failed — try again or use your master password"));
    }
    const auto db_path = core::account::AppPaths(state.data_dir()).db_path();
    auto result = co_await on_blocking_pool([&] {
        return biometric_unlock_blocking(*meta, *key, *state.session(), *state.auto_lock(),
                                         db_path);
    });
    if (result && !state.update_recovery()->read_only()) {
        try_restore_sync(co_await boost::asio::this_coro::executor, shell, state);
    }
    co_return result;
}

boost::asio::awaitable<AppResult<void>> setup_biometric(AppState& state,
                                                        common::SecretString password) {
    // Captures by reference only: the frame owns what the pool reads.
    const auto source = secret_key_source(state);
    co_return co_await on_blocking_pool([&] {
        return setup_biometric_blocking(state.data_dir(), password.view(), source,
                                        *state.biometric());
    });
}

AppResult<void> disable_biometric(AppState& state) {
    const core::account::AccountStore store(state.data_dir());
    auto meta = store.load();
    if (!meta) return {};
    (void)state.biometric()->delete_key(os::kKeychainService, meta->email);
    meta->biometric_enc_symmetric_key.reset();
    meta->biometric_enc_db_key.reset();
    // A write that did not happen leaves biometric unlock on: the user is told.
    if (auto saved = store.save(*meta); !saved) {
        return std::unexpected(AppError::internal(std::move(saved.error())));
    }
    return {};
}

bool is_biometric_enabled(AppState& state) {
    auto meta = core::account::AccountStore(state.data_dir()).load();
    return meta && meta->biometric_enc_symmetric_key && meta->biometric_enc_db_key;
}

void lock(AppState& state, Shell& shell) { run_lock_sequence(state, shell); }

bool is_unlocked(AppState& state) { return state.session()->is_unlocked(); }

bool cloud_reauth_needed(AppState& state) {
    return core::account::AccountStore(state.data_dir()).cloud_reauth_needed();
}

boost::asio::awaitable<AppResult<sync_protocol::AccountInfoDto>> get_account_info(AppState& state) {
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto info = co_await on_blocking_pool([&] {
        return rest::get_account(*state.http_client(), config->server_url,
                                 config->access_token.view());
    });
    if (!info) co_return std::unexpected(account_request_failure(std::move(info.error())));
    co_return std::move(*info);
}

boost::asio::awaitable<AppResult<void>> delete_account(Shell& shell, AppState& state) {
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto deleted = co_await on_blocking_pool([&] {
        return rest::delete_account(*state.http_client(), config->server_url,
                                    config->access_token.view());
    });
    if (!deleted) co_return std::unexpected(account_request_failure(std::move(deleted.error())));

    // The cloud account is gone: no window may go on showing a vault over files that
    // are about to be removed, nor sync with the dead account. The full lock sequence
    // disconnects, forgets the configuration, locks and tells every window.
    const core::account::AccountStore store(state.data_dir());
    auto meta = store.load();
    run_lock_sequence(state, shell);
    if (meta && !meta->email.empty()) {
        (void)desktop::delete_secret_key(*state.keychain(), meta->email);
        (void)state.biometric()->delete_key(os::kKeychainService, meta->email);
    }
    session_ns::remove_vault_files(store.paths().db_path());
    std::error_code ignored;
    std::filesystem::remove(store.paths().account_path(), ignored);
    std::filesystem::remove(state.data_dir() / core::account::kCloudReauthMarkerName, ignored);
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> auth_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"unlock", Async, true,
         async_command<&unlock, Inject<Shell>, Inject<AppState>,
                       Arg<"password", common::SecretString>,
                       Arg<"secret_key_override", std::optional<common::SecretString>>>},
        {"unlock_with_biometric", Async, true,
         async_command<&unlock_with_biometric, Inject<Shell>, Inject<AppState>>},
        {"setup_biometric", Async, true,
         async_command<&setup_biometric, Inject<AppState>, Arg<"password", common::SecretString>>},
        {"disable_biometric", Sync, true, sync_command<&disable_biometric, Inject<AppState>>},
        {"delete_account", Async, true,
         async_command<&delete_account, Inject<Shell>, Inject<AppState>>},
        {"get_account_info", Async, true, async_command<&get_account_info, Inject<AppState>>},
        {"cloud_reauth_needed", Sync, false, sync_command<&cloud_reauth_needed, Inject<AppState>>},
        {"is_biometric_enabled", Sync, false,
         sync_command<&is_biometric_enabled, Inject<AppState>>},
        {"is_unlocked", Sync, false, sync_command<&is_unlocked, Inject<AppState>>},
        {"lock", Sync, false, sync_command<&lock, Inject<AppState>, Inject<Shell>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<UnlockResult>) {
    namespace j = common::json;
    return j::record<UnlockResult>("UnlockResult", j::required("success", &UnlockResult::success),
                                   j::required("email", &UnlockResult::email),
                                   j::required("items", &UnlockResult::items),
                                   j::required("folders", &UnlockResult::folders));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::UnlockResult);
