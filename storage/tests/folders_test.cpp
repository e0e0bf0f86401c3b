// Folder rows and their tree rules, deletion with detaching of the contents, and
// the folder sync bookkeeping, on real SQLCipher files.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/tests/rows_fixture.hpp"

namespace corvane::storage {
namespace {
namespace folders_test {

using testing::bytes;
using testing::uuid;

// The helpers that read columns do so with plain SQL, so a mistake in the list methods of the
// database class cannot hide behind an equal mistake in the expected value.
class FoldersTest : public testing::RowsTest {
protected:
    // An empty name turns into "folder N", and created_at comes from the fixture clock. Two calls
    // with the same arguments therefore build equal records as long as the clock has not moved,
    // which lets a test compare a stored row with a freshly built one.
    FolderRecord folder(int n, std::optional<int> parent = std::nullopt,
                        std::string name = "") const {
        FolderRecord record;
        record.id = uuid(n);
        record.name = name.empty() ? "folder " + std::to_string(n) : name;
        if (parent) record.parent_id = uuid(*parent);
        record.created_at = now();
        return record;
    }
    // Folders 1..depth, each inside the one before.
    void make_chain(int depth) {
        // Parents have to be created before their children, because create_folder refuses a parent
        // that has no row. A fatal assertion returns from this helper alone, so after a failure
        // the calling test still runs on with a shorter chain.
        for (int n = 1; n <= depth; ++n) {
            ASSERT_OK(
                db().create_folder(folder(n, n == 1 ? std::nullopt : std::optional<int>(n - 1))));
        }
    }
    // An unexpected success becomes the text "<success>", so the caller's comparison fails with a
    // readable message instead of reading error() from a result that holds none. A wrong kind is a
    // non-fatal failure, so the text is still compared.
    std::string hierarchy_text(const std::expected<void, StorageError>& result) {
        if (result) return "<success>";
        EXPECT_EQ(result.error().kind(), StorageError::Kind::InvalidFolderHierarchy)
            << result.error().message();
        return result.error().text();
    }
    // A null parent reads as 'top', which can't be mistaken for an id. The query doesn't look at
    // the deleted flag, so it answers for tombstones as well.
    std::string parent_of(int n) {
        return text("SELECT coalesce(parent_id, 'top') FROM folders WHERE id = '" +
                    uuid(n).to_string() + "'");
    }
    // Gives 1 while the row holds a local change still to be pushed and 0 once it matches what the
    // server sent. The row must exist; folder_sync_dirty is the call to use for one that may be
    // gone.
    std::int64_t dirty(int n) {
        return count("SELECT sync_dirty FROM folders WHERE id = '" + uuid(n).to_string() + "'");
    }
};

TEST_F(FoldersTest, ListsInNameByteOrderAndTellTombstones) {
    ASSERT_OK(db().create_folder(folder(1, std::nullopt, "apples")));
    ASSERT_OK(db().create_folder(folder(2, std::nullopt, "Zebra")));
    ASSERT_OK(db().create_folder(folder(3, 1, "banana")));
    // Taking the folder in at server revision 4 is what makes the next delete leave a tombstone.
    // At revision 0 the row would vanish and the full list below would have two entries, not
    // three.
    ASSERT_OK(db().upsert_folder(uuid(3), "banana", uuid(1), 4));
    ASSERT_OK(db().delete_folder(uuid(3)));  // synced before: a tombstone

    auto live = db().list_folders();
    ASSERT_TRUE(live.has_value()) << testing::describe(live);
    ASSERT_EQ(live->size(), 2u);
    // Byte order puts capitals first: "Z" is 0x5A and "a" is 0x61, so Zebra precedes apples. A
    // collation that ignores case would swap them.
    EXPECT_EQ((*live)[0].name, "Zebra");
    EXPECT_EQ((*live)[1], folder(1, std::nullopt, "apples"));

    auto all = db().list_all_folder_states().value();
    // The same byte order covers tombstones, giving Zebra, apples, banana. The second member of
    // each pair is the deleted flag, so it is set at index 2 and clear at index 1.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].first.name, "banana");
    EXPECT_TRUE(all[2].second);
    EXPECT_FALSE(all[1].second);

    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::optional<bool>(true));
    // The inner optional separates "no such row" from "row with nothing to push"; an empty value
    // here is not an error.
    EXPECT_EQ(db().folder_sync_dirty(uuid(9)).value(), std::nullopt);
    // Revision 0 marks a folder the server has never accepted. delete_folder relies on it to
    // choose between removing the row and keeping a tombstone.
    EXPECT_EQ(count("SELECT server_revision FROM folders WHERE id = '" + uuid(1).to_string() + "'"),
              0);
}

TEST_F(FoldersTest, TreeDepthIsAtMostTenLevels) {
    // A top folder counts as level 1, so folder 9 sits at level 9. Its child takes the last
    // permitted level, and a child of that one would be at level 11.
    make_chain(9);
    ASSERT_OK(db().create_folder(folder(10, 9)));  // level 10
    EXPECT_EQ(hierarchy_text(db().create_folder(folder(11, 10))),
              "collection hierarchy cannot exceed 10 levels");
    // The refused create must leave no row behind, not even a dirty one that would later be
    // pushed.
    EXPECT_FALSE(db().folder_sync_dirty(uuid(11)).value().has_value());
}

TEST_F(FoldersTest, ParentRulesOnCreateAndMove) {
    make_chain(3);  // 1 > 2 > 3
    const struct {
        const char* name;
        int folder;
        int parent;
        std::string_view text;
    } cases[] = {
        {"itself", 2, 2, "a collection cannot contain itself"},
        {"its child", 1, 2, "a collection cannot be moved into one of its descendants"},
        {"its grandchild", 1, 3, "a collection cannot be moved into one of its descendants"},
        {"a missing parent", 3, 42, "the selected parent collection does not exist"},
    };
    // Each case is refused, so the chain is still 1 > 2 > 3 when the next one starts and the cases
    // don't depend on their order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hierarchy_text(db().update_folder(uuid(c.folder), "x", uuid(c.parent))), c.text);
    }
    // Creation applies the same parent check as a move. The other two rules can't be broken by a
    // new folder with an id of its own, since nothing lies below it yet.
    EXPECT_EQ(hierarchy_text(db().create_folder(folder(4, 42))),
              "the selected parent collection does not exist");

    // Moving 3 from 2 up to 1 is allowed: 1 is an ancestor of 3, and the rule forbids descendants
    // alone.
    ASSERT_OK(db().update_folder(uuid(3), "moved", uuid(1)));
    EXPECT_EQ(parent_of(3), uuid(1).to_string());
    ASSERT_OK(db().update_folder(uuid(3), "top", std::nullopt));
    EXPECT_EQ(parent_of(3), "top");

    // Validation comes before the existence check.
    auto missing = db().update_folder(uuid(50), "x", std::nullopt);
    ASSERT_FALSE(missing);
    // message() puts the prefix of the error kind before the detail, while text() gives the detail
    // by itself, as the rename below shows.
    EXPECT_EQ(missing.error().message(), "Item not found: Folder not found");
    // Folder 50 has no row and is also named as its own parent. Both rules are broken, and the
    // hierarchy error is the one that must be reported.
    EXPECT_EQ(db().update_folder(uuid(50), "x", uuid(50)).error().kind(),
              StorageError::Kind::InvalidFolderHierarchy);
    auto rename_missing = db().rename_folder(uuid(50), "x");
    ASSERT_FALSE(rename_missing);
    EXPECT_EQ(rename_missing.error().text(), "Folder not found");
}

TEST_F(FoldersTest, MoveKeepsTheWholeSubtreeWithinTenLevels) {
    // The moved folder brings its own depth along, so the limit applies to the new parent's level
    // plus the height of the sub-tree: 6 + 4 = 10 fits, 7 + 4 = 11 does not.
    make_chain(6);  // 1 > ... > 6
    // 20 > 21 > 22 > 23: a folder with three levels below it.
    ASSERT_OK(db().create_folder(folder(20)));
    for (int n = 21; n <= 23; ++n) ASSERT_OK(db().create_folder(folder(n, n - 1)));

    // Under 6, folder 20 lands at level 7 and its deepest descendant at 10.
    ASSERT_OK(db().update_folder(uuid(20), "fits", uuid(6)));
    ASSERT_OK(db().update_folder(uuid(20), "back", std::nullopt));
    ASSERT_OK(db().create_folder(folder(7, 6)));
    // Folder 7 is at level 7, so 20 would land at level 8 and 23 at level 11. Checking the moved
    // folder by itself would let this through.
    EXPECT_EQ(hierarchy_text(db().update_folder(uuid(20), "too deep", uuid(7))),
              "collection hierarchy cannot exceed 10 levels");
    EXPECT_EQ(parent_of(20), "top");

    // A tombstone below does not count.
    ASSERT_OK(db().upsert_folder(uuid(23), "folder 23", uuid(22), 3));
    // Folder 23 was taken in at revision 3, so it stays as a tombstone under 22. The live sub-tree
    // is now 20 > 21 > 22, which takes levels 8, 9 and 10 under folder 7.
    ASSERT_OK(db().delete_folder(uuid(23)));
    ASSERT_OK(db().update_folder(uuid(20), "fits now", uuid(7)));
}

TEST_F(FoldersTest, WalkStopsOnTombstonedAncestorsAndServerCycles) {
    make_chain(3);
    ASSERT_OK(db().upsert_folder(uuid(1), "folder 1", std::nullopt, 2));
    ASSERT_OK(db().delete_folder(uuid(1)));  // tombstone; 2 is detached to the top
    ASSERT_OK(db().upsert_folder(uuid(2), "folder 2", uuid(1),
                                 3));  // server data puts it back under the tombstone
    // The chosen parent 3 is itself live. The refusal comes from further up: the walk goes 3, 2, 1
    // and meets the tombstone, so looking at the direct parent would not be enough.
    EXPECT_EQ(hierarchy_text(db().create_folder(folder(4, 3))),
              "the selected parent collection does not exist");

    // Server data can close a loop: 10 > 11 > 10.
    ASSERT_OK(db().upsert_folder(uuid(10), "a", std::nullopt, 1));
    // The loop needs three steps because upsert_folder demands an existing parent row: 10 first
    // goes in at the top, then 11 below it, and then 10 is moved under 11. Server data is not
    // checked for cycles on the way in.
    ASSERT_OK(db().upsert_folder(uuid(11), "b", uuid(10), 1));
    ASSERT_OK(db().upsert_folder(uuid(10), "a", uuid(11), 2));
    // From 11 the walk goes to 10 and back to 11. It has to notice the repeat, both to come to an
    // end and to report a cycle instead of too many levels.
    EXPECT_EQ(hierarchy_text(db().create_folder(folder(12, 11))),
              "the collection hierarchy contains a cycle");
    // Moving a folder of the loop is refused too, and the sub-tree walk ends.
    EXPECT_EQ(hierarchy_text(db().update_folder(uuid(12), "x", uuid(10))),
              "the collection hierarchy contains a cycle");
}

TEST_F(FoldersTest, DeleteDetachesContentsAndQueuedFolders) {
    ASSERT_OK(db().create_folder(folder(1)));
    ASSERT_OK(db().create_folder(folder(2, 1)));
    ASSERT_OK(db().create_folder(folder(3, 2)));
    // The three items cover the states a folder can hold: one with a queued change, one with
    // nothing queued and one in the trash.
    VaultItemRecord queued = item(1);
    queued.folder_id = uuid(1);
    queued.favorite = true;
    ASSERT_OK(db().save_local_item(queued, nullptr, kReasonUserEdit));
    VaultItemRecord quiet = item(2);
    quiet.folder_id = uuid(1);
    ASSERT_OK(db().upsert_item(quiet));
    VaultItemRecord trashed = item(3);
    trashed.folder_id = uuid(1);
    trashed.deleted = true;
    ASSERT_OK(db().upsert_item(trashed));
    // Joins the change time and the revision of the quiet item into one text. Being detached must
    // alter neither, since its content has not been edited.
    const std::string before = text("SELECT updated_at || revision FROM vault_items WHERE id = '" +
                                    uuid(2).to_string() + "'");

    ASSERT_OK(db().delete_folder(uuid(1)));  // never accepted by the server: gone
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items WHERE folder_id IS NOT NULL"), 0);
    // Trashed items are detached too, but the deletion must not take them out of the trash.
    EXPECT_TRUE(db().get_item(uuid(3)).value()->deleted);
    EXPECT_EQ(text("SELECT updated_at || revision FROM vault_items WHERE id = '" +
                   uuid(2).to_string() + "'"),
              before);
    // The change queued before the deletion loses its folder as well, so pushing it can't name a
    // folder that is gone. Its favourite flag stays.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE folder_id IS NULL AND favorite = 1"), 1);
    // The override holds the folder, a bar and the favourite flag. The folder part is empty after
    // detaching, so a favourite item leaves "|true".
    EXPECT_EQ(db().get_setting("queue_meta:" + uuid(1).to_string()).value(),
              std::optional<std::string>("|true"));
    // Item 2 had nothing queued when the folder was deleted, so there is no queued change for an
    // override to correct.
    EXPECT_EQ(db().get_setting("queue_meta:" + uuid(2).to_string()).value(), std::nullopt);
    EXPECT_EQ(parent_of(2), "top");
    EXPECT_EQ(dirty(2), 1);
    // Only the direct sub-folder moves to the top. Folder 3 stays inside 2, so the rest of the
    // tree keeps its shape.
    EXPECT_EQ(parent_of(3), uuid(2).to_string());

    ASSERT_OK(db().delete_folder(uuid(77)));  // no row: nothing to do
}

// What the service's copy of an item names must follow a deleted folder: each item
// the folder held leaves it as a change of its own, trashed ones as deletions, and a
// stored conflict can no longer offer it back.
TEST_F(FoldersTest, DeleteQueuesEveryItemItHeldAndForgetsItInConflicts) {
    ASSERT_OK(db().upsert_folder(uuid(1), "synced", std::nullopt, 5));
    VaultItemRecord live = item(1);
    live.folder_id = uuid(1);
    VaultItemRecord trashed = item(2);
    trashed.folder_id = uuid(1);
    trashed.deleted = true;
    for (const auto& record : {live, trashed}) {
        ASSERT_OK(db().upsert_item(record));
        // The server revision is kept apart from the record and has to be set after the row
        // exists. The queue rows made by the deletion must carry this 4 as their base.
        ASSERT_OK(db().set_item_server_revision(record.id, 4));
    }
    // The conflict's remote side names folder 1. The item happens to have the same id, which is
    // harmless because items and folders live in separate tables.
    ASSERT_OK(db().insert_conflict(uuid(1), bytes("local"), bytes("remote"), std::nullopt, 6, now(),
                                   false, uuid(1), false, "2024-05-01T08:00:00Z"));

    ASSERT_OK(db().delete_folder(uuid(1)));
    EXPECT_EQ(
        text("SELECT operation FROM sync_queue WHERE item_id = '" + uuid(1).to_string() + "'"),
        "Upsert");
    // The queued operation follows the item's state: leaving the folder must not announce a
    // trashed item as an Upsert.
    EXPECT_EQ(
        text("SELECT operation FROM sync_queue WHERE item_id = '" + uuid(2).to_string() + "'"),
        "Delete");
    EXPECT_EQ(
        count("SELECT count(*) FROM sync_queue WHERE folder_id IS NULL AND base_revision = 4"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE remote_folder_id IS NULL"), 1);
}

// A sub-folder that came from the service after the folder was deleted here names
// the tombstone; when the deletion is acknowledged it moves out as a change of its
// own (the engine's foreign key would otherwise clear its parent silently).
TEST_F(FoldersTest, AcknowledgedTombstoneMovesLaterSubFoldersOut) {
    ASSERT_OK(db().upsert_folder(uuid(1), "parent", std::nullopt, 5));
    ASSERT_OK(db().delete_folder(uuid(1)));
    // The snapshot is taken before the child arrives, as when a push is under way while new server
    // data comes in.
    const DirtyFolder pushed = db().list_dirty_folders().value().at(0);
    // The tombstone is still a row, so the foreign key accepts it as a parent although local moves
    // into it would be refused.
    ASSERT_OK(db().upsert_folder(uuid(2), "child from the service", uuid(1), 6));
    // The child starts out clean, which proves that the dirty flag seen at the end was set by the
    // acknowledgement.
    EXPECT_EQ(dirty(2), 0);

    ASSERT_OK(db().acknowledge_folder_snapshot(pushed, 7));
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::nullopt);
    EXPECT_EQ(parent_of(2), "top");
    EXPECT_EQ(dirty(2), 1);
}

// The row's folder is its sealed item's, which the session shows as none while the
// folder is gone: a restore must not clear it in the row alone, or the column would
// say otherwise than the sealed item, here and at the service.
TEST_F(FoldersTest, RestoredFromTheTrashIntoAFolderDeletedMeanwhileTheRowKeepsItsFolder) {
    ASSERT_OK(db().upsert_folder(uuid(2), "tombstone", std::nullopt, 5));
    // Plain SQL sets the deleted flag and nothing else, so none of the detaching done by
    // delete_folder takes part in this test.
    ASSERT_OK(db().execute_batch("UPDATE folders SET deleted = 1 WHERE name = 'tombstone'"));
    VaultItemRecord trashed = item(5);
    trashed.folder_id = uuid(2);
    trashed.deleted = true;
    ASSERT_OK(db().upsert_item(trashed));
    ASSERT_OK(db().restore_item(uuid(5)));
    EXPECT_EQ(db().get_item(uuid(5)).value()->folder_id, uuid(2));
    // The queued change must name the same folder as the row, or the server would be told
    // something the local row does not say.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE item_id = '" + uuid(5).to_string() +
                    "' AND folder_id = '" + uuid(2).to_string() + "'"),
              1);
}

TEST_F(FoldersTest, DeleteOfASyncedFolderLeavesADirtyTombstone) {
    ASSERT_OK(db().upsert_folder(uuid(1), "synced", std::nullopt, 5));
    EXPECT_EQ(dirty(1), 0);
    ASSERT_OK(db().delete_folder(uuid(1)));
    auto pending = db().list_dirty_folders().value();
    ASSERT_EQ(pending.size(), 1u);
    // The tombstone keeps its name and revision 5, so the push can tell the server which folder
    // goes and from which state. The fourth member is the deleted flag.
    EXPECT_EQ(pending[0], (DirtyFolder{uuid(1), "synced", std::nullopt, true, 5}));

    // Deleting the tombstone again detaches again and keeps it.
    VaultItemRecord record = item(1);
    record.folder_id = uuid(1);
    // An item can still be filed under a tombstone this way, for instance by late server data. The
    // repeated delete has to pick it up.
    ASSERT_OK(db().upsert_item(record));
    ASSERT_OK(db().delete_folder(uuid(1)));
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::optional<bool>(true));
    EXPECT_FALSE(db().get_item(uuid(1)).value()->folder_id.has_value());
    EXPECT_EQ(db().get_setting("queue_meta:" + uuid(1).to_string()).value(), std::nullopt);
}

TEST_F(FoldersTest, DeletesAreAllOrNothing) {
    struct Case {
        const char* name;
        const char* trigger;
        int server_revision;
        std::function<std::expected<void, StorageError>(Database&)> run;
    };
    // The trigger text and the revision belong together: revision 5 sends delete_folder down the
    // tombstone path, an UPDATE of deleted, while revision 0 makes it delete the row.
    // remove_folder_local deletes at any revision, so its case pairs 5 with a DELETE trigger.
    const Case cases[] = {
        {"tombstone write fails", "BEFORE UPDATE OF deleted ON folders", 5,
         [](Database& db) { return db.delete_folder(uuid(1)); }},
        {"row delete fails", "BEFORE DELETE ON folders", 0,
         [](Database& db) { return db.delete_folder(uuid(1)); }},
        {"server removal fails", "BEFORE DELETE ON folders", 5,
         [](Database& db) { return db.remove_folder_local(uuid(1)); }},
        {"sub-folder detach fails", "BEFORE UPDATE OF parent_id ON folders", 5,
         [](Database& db) { return db.detach_folder_children(uuid(1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger must be dropped before the folders are cleared, because one left by an
        // earlier case that fires on DELETE would abort the cleanup.
        exec(
            "DELETE FROM vault_items; DELETE FROM sync_queue; DELETE FROM settings; DROP TRIGGER "
            "IF EXISTS fail; "
            "DELETE FROM folders WHERE parent_id IS NOT NULL; DELETE FROM folders;");
        ASSERT_OK(db().upsert_folder(uuid(1), "parent", std::nullopt, c.server_revision));
        ASSERT_OK(db().upsert_folder(uuid(2), "child", uuid(1), 1));
        VaultItemRecord record = item(1);
        record.folder_id = uuid(1);
        ASSERT_OK(db().save_local_item(record, nullptr, kReasonUserEdit));
        // Created after the rows are in place, so that the injected failure hits the call under
        // test and not its setup.
        exec(std::string("CREATE TRIGGER fail ") + c.trigger +
             " BEGIN SELECT RAISE(ABORT, 'injected'); END");

        auto result = c.run(db());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), StorageError::Kind::Database);
        // The failed call has to close the transaction it opened. The checks after this one then
        // show that item, queue, override, parent and deleted flags are as they were.
        EXPECT_FALSE(db().in_transaction());
        EXPECT_EQ(db().get_item(uuid(1)).value()->folder_id, uuid(1));
        EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE folder_id IS NOT NULL"), 1);
        EXPECT_EQ(db().get_setting("queue_meta:" + uuid(1).to_string()).value(), std::nullopt);
        EXPECT_EQ(parent_of(2), uuid(1).to_string());
        EXPECT_EQ(count("SELECT count(*) FROM folders WHERE deleted = 0"), 2);
    }
}

TEST_F(FoldersTest, DeleteInsideACallersTransactionJoinsIt) {
    ASSERT_OK(db().create_folder(folder(1)));
    exec("BEGIN IMMEDIATE");
    // Inside an open transaction the deletion must neither commit nor start one of its own. A
    // commit here would leave the caller's ROLLBACK nothing to undo and the folder would stay
    // gone.
    ASSERT_OK(db().delete_folder(uuid(1)));
    EXPECT_TRUE(db().in_transaction());
    exec("ROLLBACK");
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::optional<bool>(true));
}

TEST_F(FoldersTest, ServerFoldersOverwriteReviveAndNeedAParentRow) {
    ASSERT_OK(db().create_folder(folder(1)));
    ASSERT_OK(db().upsert_folder(uuid(1), "from server", std::nullopt, 3));
    // Server data wins over the local row and clears its flag, so the unsent local creation is no
    // longer pending.
    EXPECT_EQ(dirty(1), 0);
    EXPECT_EQ(text("SELECT name FROM folders"), "from server");
    EXPECT_EQ(text("SELECT created_at FROM folders"), "2024-05-01T08:00:00+00:00");

    ASSERT_OK(db().delete_folder(uuid(1)));
    ASSERT_OK(db().upsert_folder(uuid(1), "revived", std::nullopt, 4));
    // The sum is 0 only when both flags are 0: the revived folder is live and has nothing to push.
    EXPECT_EQ(count("SELECT deleted + sync_dirty FROM folders"), 0);

    auto orphan = db().upsert_folder(uuid(2), "orphan", uuid(99), 1);
    ASSERT_FALSE(orphan);
    // A missing parent row in server data is stopped by the database itself, hence the Database
    // kind and not the hierarchy error of a local change.
    EXPECT_EQ(orphan.error().kind(), StorageError::Kind::Database);

    VaultItemRecord record = item(1);
    record.folder_id = uuid(1);
    ASSERT_OK(db().upsert_item(record));
    // Used when the server has removed the folder: the row goes at once despite its revision, with
    // no tombstone to push, and its items are detached. Calling it again without a row succeeds.
    ASSERT_OK(db().remove_folder_local(uuid(1)));
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::nullopt);
    EXPECT_FALSE(db().get_item(uuid(1)).value()->folder_id.has_value());
    ASSERT_OK(db().remove_folder_local(uuid(1)));
}

TEST_F(FoldersTest, AcknowledgeSettlesOnlyUnchangedRows) {
    ASSERT_OK(db().create_folder(folder(1)));
    ASSERT_OK(db().create_folder(folder(2, 1)));
    auto pending = db().list_dirty_folders().value();
    ASSERT_EQ(pending.size(), 2u);
    // Both folders are pending and their order is not taken for granted, so each snapshot is found
    // by its id.
    const DirtyFolder& first = pending[0].id == uuid(1) ? pending[0] : pending[1];
    const DirtyFolder& second = pending[0].id == uuid(1) ? pending[1] : pending[0];

    // The rename comes after the snapshot, so the row no longer matches what was pushed. The
    // acknowledgement stores revision 11 but leaves the flag set, and the new name still goes out.
    ASSERT_OK(db().rename_folder(uuid(2), "renamed meanwhile"));
    ASSERT_OK(db().acknowledge_folder_snapshot(first, 10));
    ASSERT_OK(db().acknowledge_folder_snapshot(second, 11));
    EXPECT_EQ(dirty(1), 0);
    EXPECT_EQ(dirty(2), 1);
    EXPECT_EQ(count("SELECT server_revision FROM folders WHERE name = 'renamed meanwhile'"), 11);

    ASSERT_OK(db().delete_folder(uuid(1)));  // tombstone (revision 10)
    auto tombstone = db().list_dirty_folders().value();
    // Deleting folder 1 also detached folder 2, which is pending too, so the tombstone is picked
    // by its flag and not by its position.
    auto it = std::find_if(tombstone.begin(), tombstone.end(),
                           [](const DirtyFolder& f) { return f.deleted; });
    ASSERT_NE(it, tombstone.end());
    ASSERT_OK(db().acknowledge_folder_snapshot(*it, 12));
    EXPECT_EQ(db().folder_sync_dirty(uuid(1)).value(), std::nullopt);
}

}  // namespace folders_test
}  // namespace
}  // namespace corvane::storage
