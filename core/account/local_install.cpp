#include "core/account/local_install.hpp"

#include <filesystem>
#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/session/password_unlock.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

CoreResult<void> unlock_installed(session::SessionHandle& session,
                                  const LocalInstallRequest& request,
                                  const std::optional<crypto::SymmetricKey>& prepared) {
    if (prepared) {
        if (auto unlocked = session.unlock_with_session(crypto::UnlockedSession(*prepared));
            !unlocked)
            return std::unexpected(std::move(unlocked.error()));
        return {};
    }
    // The request's own costs, not the defaults: an account made with other costs must
    // still open. The crypto library refuses costs outside its bounds.
    auto opened = crypto::UnlockedSession::unlock_with_params(
        request.master_password.view(), request.secret_key, request.email,
        request.enc_symmetric_key, request.kdf_params);
    if (!opened) return std::unexpected(CoreError::other(CoreError(opened.error()).message()));
    if (auto unlocked = session.unlock_with_session(std::move(*opened)); !unlocked)
        return std::unexpected(CoreError::other(unlocked.error().message()));
    return {};
}

}  // namespace

session::V1KeyMaterial bundle_key_material(const crypto::AccountKeys& keys,
                                           std::int32_t key_generation) {
    session::V1KeyMaterial material;
    material.key_generation = key_generation;
    material.vault_key = keys.vault_key;
    material.share_ed25519_sk = keys.share_ed25519_sk;
    material.share_x25519_sk = keys.share_x25519_sk;
    material.share_ed25519_pk = keys.share_ed25519_pk;
    material.share_x25519_pk = keys.share_x25519_pk;
    return material;
}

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
CoreResult<void> install_local_account(const AccountContext& context, AccountHost& host,
                                       LocalInstallRequest request) {
    // Whatever way the step ends, the prepared keys do not outlive it.
    const std::optional<crypto::SymmetricKey> prepared = std::move(request.prepared_symmetric_key);
    const std::optional<session::V1KeyMaterial> material = std::move(request.v1_key_material);
    auto& session = *context.session;

    const crypto::DatabaseKey db_key = crypto::derive_db_key(
        request.master_password.view(), request.secret_key.bytes(), request.email);

    const AccountStore store = context.store();
    const std::filesystem::path db_path = store.paths().db_path();

    if (auto made = ensure_data_dir(context.data_dir); !made)
        return std::unexpected(CoreError::other("IO error: " + made.error()));

    if (request.replace_mode != ReplaceMode::None) {
        host.stop_current_account();
        // SQLite keeps a database's state in files beside it; a new database opened over
        // a stale one would replay the old journal or write-ahead log into itself.
        session::remove_vault_files(db_path);
    }

    auto db = storage::Database::open_or_create(db_path, db_key, session.clock());
    if (!db) {
        return std::unexpected(CoreError::database_error(
            std::string(request.db_open_failure_prefix) + db.error().message()));
    }

    AccountMeta meta;
    meta.version = kAccountMetaVersion;
    meta.email = request.email;
    meta.enc_symmetric_key = request.enc_symmetric_key;
    meta.kdf_params = request.kdf_params;
    meta.created_at = common::format_rfc3339_z(session.clock()->now());
    if (auto saved = store.save(meta); !saved) {
        return std::unexpected(CoreError::other(std::move(saved.error())));
    }

    const common::SecretString display = request.secret_key_display
                                             ? *request.secret_key_display
                                             : request.secret_key.to_display_string();
    // A keychain that cannot keep the key is no failure: the account exists on the service
    // by now, and without a keyring the user types the Secret Key at each unlock.
    const bool kept_in_keychain = [&] {
        auto stored = context.secret_keys->store(request.email, display.view());
        if (!stored) common::log_warn(stored.error() + "; the Secret Key is kept for this session");
        return stored.has_value();
    }();

    // Anything of an earlier account still running would now sync into or mark the new
    // vault; with a replace mode this already happened before the old file went.
    if (request.replace_mode == ReplaceMode::None && session.session_snapshot().unlocked)
        host.stop_current_account();

    session.set_db(std::move(*db));
    if (material) session.set_v1_keys(*material);
    if (auto unlocked = unlock_installed(session, request, prepared); !unlocked)
        return std::unexpected(std::move(unlocked.error()));

    if (!kept_in_keychain) context.secret_keys->hold(request.email, session.generation(), display);

    if (request.persist_v1_key_material) {
        if (auto persisted = store.persist_v1_key_material(session); !persisted)
            return std::unexpected(CoreError::other(std::move(persisted.error())));
    }
    return {};
}

}  // namespace corvane::core::account
