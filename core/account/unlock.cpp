/*
 * Opens the local vault with the master password or with a biometric key, and prepares the sealed
 * keys the biometric way depends on. The password way loads the account's metadata, takes the
 * Secret Key as typed or from the keychain, and lets the session layer do the opening; it returns
 * the email and master key so that a cloud sign-in can follow without a second derivation. Sealing
 * encrypts the symmetric key and the database key under one random key, and the biometric unlock
 * later reverses exactly that. Both unlocks work on the session held by the AccountContext.
 */
#include "core/account/unlock.hpp"

#include <span>
#include <utility>

#include "common/log.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/session/password_unlock.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

namespace session_ns = core::session;

// The last step reads every item: a damaged page there is the database's damage, which
// the lock screen names (with the backups), not a failure of the unlock.
CoreError unlock_step_failure(const CoreError& error) {
    if (error.kind() == CoreError::Kind::DatabaseCorrupted) {
        return CoreError::database_error(std::string(kVaultDamaged) + ": " + error.message());
    }
    return CoreError::other("Unlock failed: " + error.message());
}

// Turns the stage at which the password unlock stopped into the kind of error a caller can act on.
// A database that does not open is reported as a wrong password or damage, since the two are not
// told apart at that stage. The Unlock stage leaves the switch and shares its wording with the
// biometric way.
CoreError unlock_failure(session_ns::PasswordUnlockError error) {
    switch (error.stage) {
        case session_ns::PasswordUnlockStage::OpenDatabase:
            return CoreError::wrong_password("Wrong password or corrupted database");
        case session_ns::PasswordUnlockStage::MigrateDatabaseKey:
            return CoreError::database_error("DB key migration failed: " + error.error.message());
        case session_ns::PasswordUnlockStage::DeriveKey:
            return CoreError::wrong_password("KDF failed: " + error.error.message());
        case session_ns::PasswordUnlockStage::RestoreKeyMaterial:
            return CoreError::key_material_invalid("Restore local v1 key material failed: " +
                                                   error.error.message());
        case session_ns::PasswordUnlockStage::Unlock:
            break;
    }
    return unlock_step_failure(error.error);
}

// The stored Secret Key for the unlock; a keychain that could not be asked says so, and
// its own text goes only to the log.
CoreResult<crypto::SecretKey> keychain_secret_key(const AccountContext& context,
                                                  std::string_view email) {
    // Three results are kept apart: the read itself failing, a keychain that could not be asked,
    // and no key stored. A key that was found is used even if a keychain failure is noted beside
    // it, and it can still be refused when it does not parse.
    auto stored = context.secret_keys->read(email);
    if (!stored) return std::unexpected(CoreError::other(std::move(stored.error())));
    if (stored->key) return parse_secret_key(stored->key->view(), kInvalidSecretKey);
    if (stored->keychain_failure) {
        common::log_warn("Keychain unavailable: " + *stored->keychain_failure);
        return std::unexpected(CoreError::secret_key_not_found(std::string(kKeychainUnavailable)));
    }
    return std::unexpected(CoreError::secret_key_not_found(std::string(kNoStoredSecretKey)));
}

// Returns nothing on purpose of the flow: the vault is already open when this runs, so a keychain
// that refuses the key must not turn the unlock into a failure.
void keep_typed_secret_key(const AccountContext& context, std::string_view email,
                           const common::SecretString& typed) {
    if (auto stored = context.secret_keys->store(email, typed.view()); !stored) {
        // The session still needs it (the cloud sign-in after this unlock).
        common::log_warn(stored.error() + "; the Secret Key is kept for this session");
        context.secret_keys->hold(email, context.session->generation(), typed);
    }
}

}  // namespace

CoreResult<UnlockedCredentials> unlock_with_password(
    const AccountContext& context, std::string_view password,
    const std::optional<common::SecretString>& typed_secret_key) {
    const AccountStore store = context.store();
    auto meta = store.load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));

    // A typed key takes precedence, and the keychain is then not read at all, so an unlock with a
    // typed key works while the keychain is unavailable.
    auto secret_key = typed_secret_key
                          ? parse_secret_key(typed_secret_key->view(), kInvalidSecretKey)
                          : keychain_secret_key(context, meta->email);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));

    // A view into meta, not a copy, so meta must stay alive and unchanged until the session's
    // unlock has returned. Accounts without this material pass an empty optional.
    std::optional<std::span<const std::uint8_t>> material;
    if (meta->enc_v1_key_material) material = *meta->enc_v1_key_material;
    const session_ns::PasswordUnlockRequest request{.db_path = store.paths().db_path(),
                                                    .password = password,
                                                    .secret_key = *secret_key,
                                                    .email = meta->email,
                                                    .enc_symmetric_key = meta->enc_symmetric_key,
                                                    .kdf_params = meta->kdf_params,
                                                    .enc_v1_key_material = material,
                                                    .derive_master_key = context.derive_master_key};
    auto unlocked = session_ns::unlock_with_password(*context.session, request);
    if (!unlocked) return std::unexpected(unlock_failure(std::move(unlocked.error())));
    // The typed key replaces the stored one only once it has opened the vault.
    if (typed_secret_key) keep_typed_secret_key(context, meta->email, *typed_secret_key);
    // The email is moved out only here, after its last use in the request and in storing the typed
    // key.
    return UnlockedCredentials{.email = std::move(meta->email),
                               .master_key = std::move(unlocked->master_key)};
}

// Everything that can be checked without the session's database is done first: both keys are
// decrypted, the file is opened and the key material restored. A failure in any of these returns
// before set_db is reached.
CoreResult<void> unlock_with_biometric_key(const AccountContext& context, const AccountMeta& meta,
                                           const crypto::Key32& key) {
    auto& session = *context.session;
    // Both values are needed, because one yields the key for the vault's contents and the other
    // the key that opens the database file.
    if (!meta.biometric_enc_symmetric_key || !meta.biometric_enc_db_key) {
        return std::unexpected(CoreError::not_found("Biometric not configured"));
    }
    auto symmetric = crypto::SymmetricKey::decrypt_with(key, *meta.biometric_enc_symmetric_key);
    if (!symmetric) {
        return std::unexpected(CoreError::other("Decrypt biometric symmetric key failed"));
    }
    auto db_key_bytes = crypto::aead::decrypt(key, *meta.biometric_enc_db_key);
    if (!db_key_bytes) {
        return std::unexpected(CoreError::other("Decrypt biometric db key failed"));
    }
    // The fixed-size span below takes kKeySize bytes on trust, so a shorter plaintext would be
    // read past its end without this check.
    if (db_key_bytes->size() != crypto::kKeySize) {
        return std::unexpected(CoreError::other("Biometric db key length mismatch"));
    }
    const crypto::DatabaseKey db_key(crypto::Key32(
        std::span<const std::uint8_t, crypto::kKeySize>(db_key_bytes->data(), crypto::kKeySize)));
    auto db = storage::Database::open(context.store().paths().db_path(), db_key, session.clock());
    if (!db)
        return std::unexpected(
            CoreError::database_error("DB open failed: " + db.error().message()));
    crypto::UnlockedSession opened(std::move(*symmetric));
    // Absent material is not an error; the unlock goes on without it. When present, it is restored
    // into the opened session before that is moved away below.
    if (meta.enc_v1_key_material) {
        auto restored =
            session.restore_encrypted_v1_key_material(opened, *meta.enc_v1_key_material);
        if (!restored) {
            return std::unexpected(CoreError::key_material_invalid(
                "Restore local v1 key material failed: " + restored.error().message()));
        }
    }
    // The database goes in first because the unlock that follows reads the items from it.
    session.set_db(std::move(*db));
    if (auto unlocked = session.unlock_with_session(std::move(opened)); !unlocked) {
        return std::unexpected(unlock_step_failure(unlocked.error()));
    }
    return {};
}

// Checks the password, then returns the updated metadata together with the new key. Nothing is
// saved here: the metadata is a loaded copy, and storing both results is left to the caller.
CoreResult<BiometricSeal> seal_for_biometric(const AccountContext& context,
                                             std::string_view password) {
    auto meta = context.store().load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    auto secret_key = stored_secret_key(context, meta->email, "SecretKey not found in keychain",
                                        kInvalidSecretKey);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    auto master = context.derive_master_key(password, *secret_key, meta->email, meta->kdf_params);
    // Stays empty if either the derivation or the decryption fails, so both end in the same
    // wrong-password answer. Decrypting the stored symmetric key is what proves the password.
    std::optional<crypto::SymmetricKey> symmetric;
    if (master) {
        if (auto opened = crypto::SymmetricKey::decrypt_with(*master, meta->enc_symmetric_key))
            symmetric.emplace(std::move(*opened));
    }
    if (!symmetric) return std::unexpected(CoreError::wrong_password("Wrong master password"));
    const crypto::DatabaseKey db_key =
        crypto::derive_db_key(password, secret_key->bytes(), meta->email);
    // A new key for each call, so values sealed by an earlier call do not open with this one. It
    // encrypts both secrets below.
    auto biometric_key = crypto::random_key();
    if (!biometric_key) {
        return std::unexpected(CoreError::other("RNG failed: " + biometric_key.error().message()));
    }
    auto sealed_symmetric = crypto::aead::encrypt(*biometric_key, symmetric->bytes());
    if (!sealed_symmetric) {
        return std::unexpected(
            CoreError::other("Encrypt symmetric key: " + sealed_symmetric.error().message()));
    }
    auto sealed_db_key = crypto::aead::encrypt(*biometric_key, db_key.bytes());
    if (!sealed_db_key) {
        return std::unexpected(
            CoreError::other("Encrypt db key: " + sealed_db_key.error().message()));
    }
    // The metadata is changed only after both encryptions have succeeded, so the two fields are
    // replaced as a pair.
    meta->biometric_enc_symmetric_key = std::move(*sealed_symmetric);
    meta->biometric_enc_db_key = std::move(*sealed_db_key);
    return BiometricSeal{.meta = std::move(*meta), .key = std::move(*biometric_key)};
}

// The mark may stand in the account store or in the vault's settings, and either is enough. The
// store is asked first, without needing the vault. A setting that cannot be read, is missing, or
// holds anything but "1", such as the empty string, counts as not marked.
bool marked_for_reauth(const AccountContext& context) {
    if (context.store().cloud_reauth_needed()) return true;
    auto setting = context.session->with_db(
        [](storage::Database& db) { return db.get_setting(kCloudNeedsReauthKey); });
    return setting && *setting && **setting == "1";
}

}  // namespace corvane::core::account
