// Unlocking the vault with the master password: the database key (PBKDF2) with the
// database open, and the master key (Argon2id) with the symmetric key, derived on
// two threads at once; then the stored key material is restored and the session
// installs the database and unlocks. The unlock command wraps this with the
// account file, the Secret Key source and the rate limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/core_error.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/master_key.hpp"
#include "crypto/secret_key.hpp"
#include "storage/database.hpp"

namespace corvane::core::session {

// Where an unlock failed; the command layer picks its message by stage.
enum class PasswordUnlockStage {
    OpenDatabase,        // neither the current nor the legacy key opens the file
    MigrateDatabaseKey,  // the legacy-keyed file could not be rekeyed
    DeriveKey,           // the master key does not open the symmetric key
    RestoreKeyMaterial,  // the stored key material does not open or fails its checks
    Unlock,              // the session could not read its rows or changed meanwhile
};

struct PasswordUnlockError {
    PasswordUnlockStage stage;
    CoreError error;
};

struct PasswordUnlockRequest {
    std::filesystem::path db_path;
    std::string_view password;
    const crypto::SecretKey& secret_key;
    std::string_view email;
    std::span<const std::uint8_t> enc_symmetric_key;
    crypto::KdfParams kdf_params;
    std::optional<std::span<const std::uint8_t>> enc_v1_key_material;
    // The master-key derivation (Argon2id); empty runs the crypto library's own. The
    // account protocols hand theirs in, so that their derivations are counted alike.
    std::function<crypto::CryptoResult<crypto::MasterKey>(
        std::string_view password, const crypto::SecretKey& secret_key, std::string_view email,
        const crypto::KdfParams& params)>
        derive_master_key;
};

struct PasswordUnlockTimings {
    std::chrono::nanoseconds derivation{};  // both threads, until the slower ends
    std::chrono::nanoseconds install{};     // key material, rows, index
};

// A successful unlock: its timings, and the master key it derived, so that the cloud
// sign-in behind it derives nothing again. Wiped when dropped.
struct PasswordUnlocked : PasswordUnlockTimings {
    crypto::MasterKey master_key;
};

// Opens the vault database with the current key; failing that with the legacy
// key, and then rekeys it to the current one. The database reads `clock`.
std::expected<storage::Database, PasswordUnlockError> open_db_with_migration(
    const std::filesystem::path& db_path, std::string_view password,
    const crypto::SecretKey& secret_key, std::string_view email,
    std::shared_ptr<const common::Clock> clock);

// Nothing of the session changes before both derivations have succeeded. A missing
// vault file is created, empty, only after the password opened the account key, and a
// file so created is removed again when a later step fails.
std::expected<PasswordUnlocked, PasswordUnlockError> unlock_with_password(
    SessionHandle& session, const PasswordUnlockRequest& request);

// Removes the vault file and its "-wal", "-shm" and "-journal" companions; a missing one
// is no failure.
void remove_vault_files(const std::filesystem::path& db_path);

}  // namespace corvane::core::session
