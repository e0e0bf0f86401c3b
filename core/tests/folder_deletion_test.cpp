// A folder's deletion rewrites each of its items without it, whatever an earlier build
// left in their rows: afterwards the folder column says what the sealed item says, the
// item's history keeps the state it left, and the change is queued for the service.
#include "core/session/folder_deletion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"

namespace corvane::core::session {
namespace {
namespace folder_deletion_test {

using testing::login;

class FolderDeletionTest : public testing::UnlockedVaultTest {
protected:
    // The row's item as sealed, its columns not applied.
    vault::VaultItem sealed(const common::Uuid& id) {
        return read_row_item(session, *row(id)).value();
    }
    // The newest queued change of the item, the one a push sends: operation and folder.
    std::string newest_queued(const common::Uuid& id) {
        return db([&](storage::Database& d) {
            return d.query_one(
                "SELECT operation || ' ' || COALESCE(folder_id, 'none') FROM sync_queue WHERE "
                "item_id = ?1 ORDER BY rowid DESC LIMIT 1",
                [](const storage::Row& r) { return r.get_text(0); }, id);
        });
    }
    void set_column(const common::Uuid& id, const std::optional<common::Uuid>& folder) {
        db([&](storage::Database& d) {
            return d.execute("UPDATE vault_items SET folder_id = ?2 WHERE id = ?1", id, folder);
        });
        ASSERT_TRUE(session.rebuild_search_index());
    }
};

TEST_F(FolderDeletionTest, EveryItemOfTheFolderLeavesItInItsSealedCopy) {
    const auto work = folder("Work");
    create(work);
    exec("UPDATE folders SET server_revision = 5");  // the service has it
    const auto other = folder("Other");
    create(other);

    auto saved = login("Saved");
    saved.folder_id = work.id;
    ASSERT_TRUE(session.save_item(saved));
    auto trashed = login("Trashed");
    trashed.folder_id = work.id;
    ASSERT_TRUE(session.save_item(trashed));
    ASSERT_TRUE(session.delete_item(trashed.id));
    const common::Timestamp trashed_at = row(trashed.id)->updated_at;
    // As an earlier build left a folder that came back: the column cleared, the sealed
    // copy still naming it.
    auto cleared = login("Cleared");
    cleared.folder_id = work.id;
    put(cleared);
    set_column(cleared.id, std::nullopt);
    // The column alone naming the folder; the sealed copy lives in another one.
    auto stray = login("Stray");
    stray.folder_id = other.id;
    put(stray);
    set_column(stray.id, work.id);

    ASSERT_TRUE(delete_folder(session, work.id));

    for (const auto* moved : {&saved, &trashed, &cleared}) {
        SCOPED_TRACE(std::string(moved->name.view()));
        EXPECT_FALSE(row(moved->id)->folder_id);
        const auto now = sealed(moved->id);
        EXPECT_FALSE(now.folder_id);
        ASSERT_FALSE(now.history.empty());
        EXPECT_EQ(vault::deserialize(now.history.back().data.view()).value().folder_id, work.id);
        EXPECT_FALSE(session.get_item(moved->id).value().folder_id);
    }
    EXPECT_EQ(newest_queued(saved.id), "Upsert none");
    EXPECT_EQ(newest_queued(cleared.id), "Upsert none");
    // Still in the trash, its 30 days counted from when it went there.
    EXPECT_TRUE(row(trashed.id)->deleted);
    EXPECT_EQ(row(trashed.id)->updated_at, trashed_at);
    EXPECT_EQ(newest_queued(trashed.id), "Delete none");

    EXPECT_EQ(row(stray.id)->folder_id, other.id);
    EXPECT_EQ(sealed(stray.id).folder_id, other.id);
    EXPECT_TRUE(sealed(stray.id).history.empty());
    EXPECT_EQ(newest_queued(stray.id), "Upsert " + other.id.to_string());

    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE deleted = 1"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE deleted = 0"), 1);
}

}  // namespace folder_deletion_test
}  // namespace
}  // namespace corvane::core::session
