// A real vault for the session tests: an account's keys, an encrypted database in a
// temporary folder, and item rows sealed the way the session seals them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/master_key.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::core::testing {

using common::testing::TempDir;

// Cheap Argon2id costs; the tests that need the defaults say so.
inline crypto::KdfParams small_params() {
    return {.algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1};
}

// An account's keys made directly (no registration round trip).
struct TestAccount {
    std::string password = "correct horse battery staple";
    std::string email = "ada@example.com";
    crypto::KdfParams params = small_params();
    crypto::SecretKey secret_key = crypto::SecretKey::generate().value();
    crypto::SymmetricKey symmetric_key = crypto::SymmetricKey::generate().value();
    crypto::SealedBlob enc_symmetric_key;
    session::V1KeyMaterial material;

    TestAccount() {
        const auto master =
            crypto::derive_master_key_with_params(password, secret_key.bytes(), email, params);
        enc_symmetric_key = symmetric_key.encrypt_with(*master).value();
        material.key_generation = 1;
        material.vault_key = crypto::VaultKey::generate().value();
        auto ed = crypto::generate_ed25519_keypair().value();
        auto x = crypto::generate_x25519_keypair().value();
        material.share_ed25519_sk = ed.seed;
        material.share_ed25519_pk = ed.public_key;
        material.share_x25519_sk = x.secret_key;
        material.share_x25519_pk = x.public_key;
    }

    crypto::UnlockedSession opened() const { return crypto::UnlockedSession(symmetric_key); }
};

inline crypto::DatabaseKey raw_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return crypto::DatabaseKey(std::span<const std::uint8_t, 32>(key));
}

// Creates (or opens) an encrypted vault database at `path` that reads `clock` (the
// session's, for one the session is given).
inline storage::Database create_database(const std::filesystem::path& path,
                                         const crypto::DatabaseKey& key,
                                         std::shared_ptr<const common::Clock> clock) {
    auto db = storage::Database::open_or_create(path, key, std::move(clock));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return std::move(*db);
}

inline vault::VaultItem login(std::string_view name, std::string_view url = "https://example.com",
                              common::Timestamp now = common::SystemClock().now()) {
    auto item = vault::VaultItem::create(vault::ItemType::Login, common::SecretString(name), now);
    auto section = vault::Section::create("default", "Details");
    section.add_field(vault::Field::text("username", "Username", "ada"));
    section.add_field(vault::Field::password("password", "Password", "hunter2"));
    section.add_field(vault::Field::url("url", "URL", url));
    item.sections.push_back(std::move(section));
    return item;
}

// The row the session would write for `item`: its JSON sealed under a fresh item
// key, the key wrapped under the vault key.
inline storage::VaultItemRecord sealed_row(const vault::VaultItem& item,
                                           const session::V1KeyMaterial& material) {
    const auto json = vault::serialize(item);
    const auto item_key = crypto::ItemKey::generate().value();
    return storage::VaultItemRecord{
        .id = item.id,
        .data = item_key.encrypt(json.bytes()).value(),
        .revision = 1,
        .updated_at = item.updated_at,
        .deleted = false,
        .folder_id = item.folder_id,
        .favorite = item.favorite,
        .enc_item_key = item_key.wrap(material.vault_key).value(),
    };
}

inline void put_row(storage::Database& db, const storage::VaultItemRecord& row) {
    auto stored = db.upsert_item(row);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

}  // namespace corvane::core::testing
