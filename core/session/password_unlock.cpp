#include "core/session/password_unlock.hpp"

#include <thread>

#include "common/log.hpp"
#include "core/session/perf_log.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"

namespace corvane::core::session {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<PasswordUnlockError> failure(PasswordUnlockStage stage, CoreError error) {
    return std::unexpected(PasswordUnlockError{.stage = stage, .error = std::move(error)});
}

}  // namespace

std::expected<storage::Database, PasswordUnlockError> open_db_with_migration(
    const std::filesystem::path& db_path, std::string_view password,
    const crypto::SecretKey& secret_key, std::string_view email) {
    auto start = Clock::now();
    const crypto::DatabaseKey key = crypto::derive_db_key(password, secret_key.bytes(), email);
    common::log_info("[perf] DB key derivation (PBKDF2): " + elapsed_since(start));
    start = Clock::now();
    auto db = storage::Database::open(db_path, key);
    if (db) {
        common::log_info("[perf] DB open (v2): " + elapsed_since(start));
        return std::move(*db);
    }
    common::log_info("[perf] DB open v2 failed, trying v1: " + elapsed_since(start));
    const crypto::DatabaseKey legacy =
        crypto::derive_db_key_legacy(password, secret_key.bytes(), email);
    auto legacy_db = storage::Database::open(db_path, legacy);
    if (!legacy_db) return failure(PasswordUnlockStage::OpenDatabase, legacy_db.error());
    common::log_info("Migrating DB key from v1 (SHA-256) to v2 (PBKDF2)...");
    if (auto rekeyed = legacy_db->rekey(key); !rekeyed) {
        return failure(PasswordUnlockStage::MigrateDatabaseKey, rekeyed.error());
    }
    common::log_info("DB key migration to v2 complete");
    return std::move(*legacy_db);
}

std::expected<PasswordUnlockTimings, PasswordUnlockError> unlock_with_password(
    SessionHandle& session, const PasswordUnlockRequest& request) {
    PasswordUnlockTimings timings;
    const auto start = Clock::now();
    std::optional<std::expected<storage::Database, PasswordUnlockError>> db;
    std::optional<crypto::CryptoResult<crypto::UnlockedSession>> opened;
    {
        std::jthread database([&] {
            db = open_db_with_migration(request.db_path, request.password, request.secret_key,
                                        request.email);
        });
        std::jthread derivation([&] {
            opened = crypto::UnlockedSession::unlock_with_params(
                request.password, request.secret_key, request.email, request.enc_symmetric_key,
                request.kdf_params);
        });
        database.join();
        derivation.join();
    }
    timings.derivation = Clock::now() - start;
    common::log_info("[perf] Parallel DB open + Argon2id: " + duration_text(timings.derivation));
    // The database error wins: with a wrong password both fail.
    if (!*db) return std::unexpected(std::move(db->error()));
    if (!*opened) return failure(PasswordUnlockStage::DeriveKey, opened->error());

    const auto install_start = Clock::now();
    if (request.enc_v1_key_material) {
        auto restored =
            session.restore_encrypted_v1_key_material(**opened, *request.enc_v1_key_material);
        if (!restored) {
            return failure(PasswordUnlockStage::RestoreKeyMaterial, std::move(restored.error()));
        }
    }
    session.set_db(std::move(**db));
    if (auto unlocked = session.unlock_with_session(std::move(**opened)); !unlocked) {
        return failure(PasswordUnlockStage::Unlock, std::move(unlocked.error()));
    }
    timings.install = Clock::now() - install_start;
    common::log_info("[perf] decrypt all + index build: " + duration_text(timings.install));
    return timings;
}

}  // namespace corvane::core::session
