#include "core/session/password_unlock.hpp"

#include <thread>

#include "common/log.hpp"
#include "core/session/perf_log.hpp"
#include "crypto/db_key.hpp"
#include "crypto/kdf.hpp"
#include "crypto/key_hierarchy.hpp"

namespace corvane::core::session {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<PasswordUnlockError> failure(PasswordUnlockStage stage, CoreError error) {
    return std::unexpected(PasswordUnlockError{.stage = stage, .error = std::move(error)});
}

// Whether `db_path` holds a vault to open. A vault being created is an empty file for a
// moment before its first page; a kill then leaves that empty file, which holds nothing and
// must not stand in for a vault ever after. So an empty file with no write-ahead log holding
// anything is no vault: its leftovers go and it is made afresh. Anything unreadable counts
// as a vault, so that the open reports it and nothing is made over it.
bool holds_a_vault(const std::filesystem::path& db_path) {
    std::error_code error;
    if (!std::filesystem::exists(db_path, error)) return static_cast<bool>(error);
    const auto size = std::filesystem::file_size(db_path, error);
    if (error || size != 0) return true;
    const std::filesystem::path wal = db_path.string() + "-wal";
    if (std::filesystem::exists(wal, error) || error) {
        const auto logged = std::filesystem::file_size(wal, error);
        if (error || logged != 0) return true;
    }
    common::log_warn("An empty vault file from an interrupted creation was found; making it again");
    remove_vault_files(db_path);
    return false;
}

}  // namespace

std::expected<storage::Database, PasswordUnlockError> open_db_with_migration(
    const std::filesystem::path& db_path, std::string_view password,
    const crypto::SecretKey& secret_key, std::string_view email,
    std::shared_ptr<const common::Clock> clock) {
    auto start = Clock::now();
    const crypto::DatabaseKey key = crypto::derive_db_key(password, secret_key.bytes(), email);
    common::log_info("[perf] DB key derivation (PBKDF2): " + elapsed_since(start));
    start = Clock::now();
    auto db = storage::Database::open(db_path, key, clock);
    if (db) {
        common::log_info("[perf] DB open (v2): " + elapsed_since(start));
        return std::move(*db);
    }
    common::log_info("[perf] DB open v2 failed, trying v1: " + elapsed_since(start));
    const crypto::DatabaseKey legacy =
        crypto::derive_db_key_legacy(password, secret_key.bytes(), email);
    auto legacy_db = storage::Database::open(db_path, legacy, std::move(clock));
    if (!legacy_db) return failure(PasswordUnlockStage::OpenDatabase, legacy_db.error());
    common::log_info("Migrating DB key from v1 (SHA-256) to v2 (PBKDF2)...");
    if (auto rekeyed = legacy_db->rekey(key); !rekeyed) {
        return failure(PasswordUnlockStage::MigrateDatabaseKey, rekeyed.error());
    }
    common::log_info("DB key migration to v2 complete");
    return std::move(*legacy_db);
}

std::expected<PasswordUnlocked, PasswordUnlockError> unlock_with_password(
    SessionHandle& session, const PasswordUnlockRequest& request) {
    PasswordUnlocked timings;
    const auto start = Clock::now();
    // Only an existing vault is opened here. A missing one is made after the password
    // has opened the account key, so that a mistyped password can never key a new,
    // empty vault in place of the user's.
    const bool vault_exists = holds_a_vault(request.db_path);
    std::optional<std::expected<storage::Database, PasswordUnlockError>> db;
    std::optional<crypto::DatabaseKey> new_vault_key;
    std::optional<crypto::CryptoResult<crypto::UnlockedSession>> opened;
    std::optional<crypto::MasterKey> master_key;
    {
        std::jthread database([&] {
            if (vault_exists) {
                db = open_db_with_migration(request.db_path, request.password, request.secret_key,
                                            request.email, session.clock());
            } else {
                new_vault_key = crypto::derive_db_key(request.password, request.secret_key.bytes(),
                                                      request.email);
            }
        });
        std::jthread derivation([&] {
            auto master = request.derive_master_key
                              ? request.derive_master_key(request.password, request.secret_key,
                                                          request.email, request.kdf_params)
                              : crypto::derive_master_key_with_params(
                                    request.password, request.secret_key.bytes(), request.email,
                                    request.kdf_params);
            if (!master) {
                opened = std::unexpected(master.error());
                return;
            }
            auto key = crypto::SymmetricKey::decrypt_with(*master, request.enc_symmetric_key);
            if (!key) {
                opened = std::unexpected(key.error());
                return;
            }
            opened = crypto::UnlockedSession(std::move(*key));
            master_key.emplace(std::move(*master));
        });
        database.join();
        derivation.join();
    }
    timings.derivation = Clock::now() - start;
    common::log_info("[perf] Parallel DB open + Argon2id: " + duration_text(timings.derivation));
    // The database error wins: with a wrong password both fail.
    if (db && !*db) return std::unexpected(std::move(db->error()));
    if (!*opened) return failure(PasswordUnlockStage::DeriveKey, opened->error());
    const bool created = !vault_exists;
    if (created) {
        auto fresh =
            storage::Database::open_or_create(request.db_path, *new_vault_key, session.clock());
        if (!fresh) {
            remove_vault_files(request.db_path);
            return failure(PasswordUnlockStage::OpenDatabase, fresh.error());
        }
        common::log_info("Created a new vault database for the account");
        db.emplace(std::move(*fresh));
    }

    const auto install_start = Clock::now();
    if (request.enc_v1_key_material) {
        auto restored =
            session.restore_encrypted_v1_key_material(**opened, *request.enc_v1_key_material);
        if (!restored) {
            if (created) {
                db.reset();
                remove_vault_files(request.db_path);
            }
            return failure(PasswordUnlockStage::RestoreKeyMaterial, std::move(restored.error()));
        }
    }
    session.set_db(std::move(**db));
    if (auto unlocked = session.unlock_with_session(std::move(**opened)); !unlocked) {
        if (created) {
            session.lock();
            remove_vault_files(request.db_path);
        }
        return failure(PasswordUnlockStage::Unlock, std::move(unlocked.error()));
    }
    timings.install = Clock::now() - install_start;
    timings.master_key = std::move(*master_key);
    common::log_info("[perf] decrypt all + index build: " + duration_text(timings.install));
    return timings;
}

void remove_vault_files(const std::filesystem::path& db_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(db_path.string() + suffix), ignored);
    }
}

}  // namespace corvane::core::session
