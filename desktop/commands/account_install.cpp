#include "desktop/commands/account_install.hpp"

#include <filesystem>
#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_store.hpp"
#include "core/session/password_unlock.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/data_dir.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {
core::session::V1KeyMaterial bundle_key_material(const crypto::AccountKeys& keys,
                                                 std::int32_t key_generation) {
    core::session::V1KeyMaterial material;
    material.key_generation = key_generation;
    material.vault_key = keys.vault_key;
    material.share_ed25519_sk = keys.share_ed25519_sk;
    material.share_x25519_sk = keys.share_x25519_sk;
    material.share_ed25519_pk = keys.share_ed25519_pk;
    material.share_x25519_pk = keys.share_x25519_pk;
    return material;
}

void stop_current_account(AppState& state, Shell& shell) { run_lock_sequence(state, shell); }

// Failure leaves (nothing is rolled back):
//   folder creation:      nothing written
//   database open:        with a replace mode the old database is gone and the session
//                         locked; a new empty database may exist
//   account file:         "vault.db" exists; "account.json" old, absent or already new
//   keychain:             no failure: the item is unchanged, the install goes on and the
//                         key is held for the session it unlocks
//   unlock:               files and item written; the session holds the new database
//                         (and key material) without a symmetric key, so it is locked
//   key material persist: the session is unlocked; the file lacks the key material
AppResult<void> install_local_account(AppState& state, Shell& shell, LocalInstallRequest request) {
    // Whatever way the step ends, the prepared keys do not outlive it.
    const std::optional<crypto::SymmetricKey> prepared = std::move(request.prepared_symmetric_key);
    const std::optional<core::session::V1KeyMaterial> material = std::move(request.v1_key_material);

    const crypto::DatabaseKey db_key = crypto::derive_db_key(
        request.master_password.view(), request.secret_key.bytes(), request.email);

    const core::account::AccountStore store(state.data_dir());
    const std::filesystem::path db_path = store.paths().db_path();

    if (auto made = ensure_private_dir(state.data_dir()); !made)
        return std::unexpected(AppError::from_io(made.error()));

    if (request.replace_mode != ReplaceMode::None) {
        stop_current_account(state, shell);
        // SQLite keeps a database's state in files beside it; a new database opened over
        // a stale one would replay the old journal or write-ahead log into itself.
        core::session::remove_vault_files(db_path);
    }

    auto db = storage::Database::open_or_create(db_path, db_key);
    if (!db) {
        return std::unexpected(AppError::database_error(
            std::string(request.db_open_failure_prefix) + db.error().message()));
    }

    core::account::AccountMeta meta;
    meta.version = core::account::kAccountMetaVersion;
    meta.email = request.email;
    meta.enc_symmetric_key = request.enc_symmetric_key;
    meta.kdf_params = request.kdf_params;
    meta.created_at = common::format_rfc3339_z(common::now_utc());
    if (auto saved = account::save(state, meta); !saved) {
        return std::unexpected(AppError::internal(std::move(saved.error())));
    }

    const common::SecretString display = request.secret_key_display
                                             ? *request.secret_key_display
                                             : request.secret_key.to_display_string();
    // A keychain that cannot keep the key is no failure: the account exists on the service
    // by now, and without a keyring the user types the Secret Key at each unlock.
    const bool kept_in_keychain = [&] {
        auto stored = desktop::store_secret_key(*state.keychain(), request.email, display.view());
        if (!stored) common::log_warn(stored.error() + "; the Secret Key is kept for this session");
        return stored.has_value();
    }();

    // Anything of an earlier account still running would now sync into or mark the new
    // vault; with a replace mode this already happened before the old file went.
    if (request.replace_mode == ReplaceMode::None && state.session()->session_snapshot().unlocked)
        stop_current_account(state, shell);

    state.session()->set_db(std::move(*db));
    if (material) state.session()->set_v1_keys(*material);

    if (prepared) {
        if (auto unlocked =
                state.session()->unlock_with_session(crypto::UnlockedSession(*prepared));
            !unlocked)
            return std::unexpected(AppError::from(std::move(unlocked.error())));
    } else {
        // The request's own costs, not the defaults: an account made with other costs
        // must still open. The crypto library refuses costs outside its bounds.
        auto opened = crypto::UnlockedSession::unlock_with_params(
            request.master_password.view(), request.secret_key, request.email,
            request.enc_symmetric_key, request.kdf_params);
        if (!opened)
            return std::unexpected(AppError::internal(core::CoreError(opened.error()).message()));
        if (auto unlocked = state.session()->unlock_with_session(std::move(*opened)); !unlocked)
            return std::unexpected(AppError::internal(unlocked.error().message()));
    }

    if (!kept_in_keychain) {
        state.held_secret_key()->hold(request.email, state.session()->generation(), display);
    }

    if (request.persist_v1_key_material) {
        if (auto persisted = account::persist_v1_key_material(state); !persisted)
            return std::unexpected(AppError::internal(std::move(persisted.error())));
    }
    return {};
}

}  // namespace corvane::desktop::commands
