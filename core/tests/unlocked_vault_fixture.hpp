// An unlocked session over a real vault file, for the tests of the item
// operations, the import and the verified backup: rows are written directly
// (sealed as the session seals them) or through the session, and read back
// through the database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/session/session_handle.hpp"
#include "core/tests/vault_fixture.hpp"
#include "storage/folders.hpp"

namespace corvane::core::testing {

class UnlockedVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_path = dir.path() / "vault.db";
        { auto created = create_database(db_path, key, session.clock()); }
        unlock();
    }

    // A fresh connection in the session, unlocked with the account's keys.
    void unlock() {
        session.set_v1_keys(account.material);
        session.set_db(create_database(db_path, key, session.clock()));
        auto unlocked = session.unlock_with_session(account.opened());
        ASSERT_TRUE(unlocked) << unlocked.error().message();
    }

    template <class Body>
    auto db(Body&& body) {
        auto result = session.with_db(std::forward<Body>(body));
        EXPECT_TRUE(result) << (result ? "" : result.error().message());
        if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
            return std::move(result).value();  // throws, failing the test, after an error
        }
    }

    // Writes a row sealed as the session would, then rebuilds the index so the
    // session sees it as if it had been there at unlock.
    void put(const storage::VaultItemRecord& row) {
        db([&](storage::Database& d) { return d.upsert_item(row); });
        ASSERT_TRUE(session.rebuild_search_index());
    }
    storage::VaultItemRecord put(const vault::VaultItem& item) {
        auto row = sealed_row(item, account.material);
        put(row);
        return row;
    }

    std::optional<storage::VaultItemRecord> row(const common::Uuid& id) {
        return db([&](storage::Database& d) { return d.get_item(id); });
    }
    std::vector<storage::ItemVersionRecord> versions() {
        return db([](storage::Database& d) { return d.list_all_item_versions(); });
    }
    std::int64_t count(std::string_view sql) {
        return db([&](storage::Database& d) {
            return d.query_one(sql, [](const storage::Row& r) { return r.get_int64(0); });
        });
    }
    void exec(std::string_view sql) {
        db([&](storage::Database& d) { return d.execute_batch(sql); });
    }

    storage::FolderRecord folder(std::string_view name,
                                 std::optional<common::Uuid> parent = std::nullopt) {
        return {.id = common::Uuid::new_v4(),
                .name = std::string(name),
                .parent_id = parent,
                .created_at = {.seconds = 1'700'000'000, .nanos = 0}};
    }
    void create(const storage::FolderRecord& f) {
        db([&](storage::Database& d) { return d.create_folder(f); });
    }
    // Creates the folder and marks it deleted, as the sync of a remote deletion
    // leaves it.
    void create_tombstone(const storage::FolderRecord& f) {
        create(f);
        db([&](storage::Database& d) {
            return d.execute("UPDATE folders SET deleted = 1 WHERE id = ?1", f.id);
        });
    }

    std::vector<common::Uuid> index_ids() const {
        return session.with_index([](const vault::SearchIndex& index) {
            std::vector<common::Uuid> ids;
            for (const auto* entry : index.entries()) ids.push_back(entry->summary.id);
            return ids;
        });
    }

    // Another item's sealed key in the row: the row no longer opens.
    void break_row(const common::Uuid& id) {
        auto broken = *row(id);
        broken.enc_item_key = sealed_row(login("other"), account.material).enc_item_key;
        db([&](storage::Database& d) { return d.upsert_item(broken); });
    }

    TempDir dir;
    std::filesystem::path db_path;
    crypto::DatabaseKey key = raw_key(11);
    TestAccount account;
    session::SessionHandle session{std::make_shared<common::SystemClock>()};
};

}  // namespace corvane::core::testing
