// The import transaction: all or nothing, archiving of replaced rows, queueing
// and folder marks, on real SQLCipher files.
#include <gtest/gtest.h>

#include "storage/folders.hpp"
#include "storage/items.hpp"
#include "storage/tests/rows_fixture.hpp"

namespace corvane::storage {
namespace {
namespace batch_import_test {

using testing::uuid;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Fixture for the import tests: folder() and the inherited item() build records from small
// numbers, import() sends them through the call under test, and snapshot() condenses the tables it
// may touch into one string to compare before and after.
class BatchImportTest : public testing::RowsTest {
protected:
    // The parent is given by number and goes through uuid() like the id, so folder(4, 3) sits
    // under folder(3). An empty name becomes "imported 4". The timestamp is read when this is
    // called, so a record built after advance_seconds() carries the later time.
    FolderRecord folder(int n, std::optional<int> parent = std::nullopt,
                        std::string name = "") const {
        FolderRecord record{uuid(n), name.empty() ? "imported " + std::to_string(n) : name,
                            std::nullopt, now()};
        if (parent) record.parent_id = uuid(*parent);
        return record;
    }
    std::expected<void, StorageError> import(const std::vector<FolderRecord>& folders,
                                             const std::vector<VaultItemRecord>& items,
                                             const Settings& settings) {
        return db().batch_import_folders_items_and_settings(folders, items, settings);
    }
    // Everything a failed import must have left as it was.
    std::string snapshot() {
        // group_concat over no rows gives NULL, and NULL joined with || would turn the whole
        // string into NULL, hence the coalesce around both lists. Folders and items are compared
        // by content; versions, queue and settings by row count, so a change to a row already
        // there would not show in those three.
        return text(
            "SELECT (SELECT count(*) FROM folders) || '/' || coalesce((SELECT group_concat(id || "
            "name || deleted || sync_dirty, ',') "
            "FROM folders), '') || '/' || (SELECT count(*) FROM vault_items) || '/' || "
            "coalesce((SELECT group_concat(hex(data) || deleted, ',') FROM vault_items), '') || "
            "'/' || "
            "(SELECT count(*) FROM item_versions) || '/' || (SELECT count(*) FROM sync_queue) || "
            "'/' || "
            "(SELECT count(*) FROM settings)");
    }
};

TEST_F(BatchImportTest, EmptyImportCommitsNothing) {
    const std::string before = snapshot();
    ASSERT_OK(import({}, {}, {}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(BatchImportTest, RepeatedIdsAreRefusedBeforeTheTransaction) {
    // The same record goes in twice below, so even a repeat with identical content must be
    // refused.
    const VaultItemRecord record = item(1);
    const struct {
        const char* name;
        std::vector<FolderRecord> folders;
        std::vector<VaultItemRecord> items;
        std::string message;
    } cases[] = {
        {"folder",
         {folder(1), folder(2), folder(1)},
         {},
         "Duplicate item: collection " + uuid(1).to_string() +
             " appears more than once in one import"},
        {"item",
         {},
         {record, item(2), record},
         "Duplicate item: item " + uuid(1).to_string() + " appears more than once in one import"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A transaction open on the connection shows that none was begun.
        exec("BEGIN");
        // SQLite rejects a BEGIN inside an open transaction, so an import that got that far would
        // fail with a database error and not with the exact duplicate message expected here.
        auto result = import(c.folders, c.items, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        // Ends this case's transaction so that the next case can open its own.
        exec("ROLLBACK");
    }
    // Inside a transaction of the caller the import itself cannot begin.
    exec("BEGIN");
    // One folder has no repeated id, so this call passes the duplicate check and fails at its own
    // BEGIN.
    auto nested = import({folder(1)}, {}, {});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), StorageError::Kind::Database);
    exec("ROLLBACK");
}

TEST_F(BatchImportTest, WritesFoldersItemsSettingsWithVersionsAndQueue) {
    // Existing state: a live folder, a tombstone, a live item, a trashed item.
    ASSERT_OK(db().upsert_folder(uuid(1), "live", std::nullopt, 2));
    ASSERT_OK(db().upsert_folder(uuid(2), "gone", std::nullopt, 3));
    ASSERT_OK(db().delete_folder(uuid(2)));
    VaultItemRecord live = item(10);
    ASSERT_OK(db().upsert_item(live));
    // Gives item 10 a known server revision, which must turn up as the base revision of its queue
    // entry below.
    ASSERT_OK(db().set_item_server_revision(live.id, 6));
    VaultItemRecord trashed = item(11);
    trashed.deleted = true;
    ASSERT_OK(db().upsert_item(trashed));
    ASSERT_OK(db().set_setting("theme", "dark"));

    // Setup rows are stamped 08:00:00 and the import runs at 08:00:10, so a kept timestamp can be
    // told from a new one.
    advance_seconds(10);
    // Parents come before their children: 3 hangs under 2, which this same import revives, and 4
    // under 3.
    std::vector<FolderRecord> folders = {folder(1, std::nullopt, "renamed?"),
                                         folder(2, std::nullopt, "revived"), folder(3, 2),
                                         folder(4, 3)};
    VaultItemRecord over_live = item(10, "import", 2);
    // Folder 4 exists only through this import, so the item is accepted only if the folders are
    // taken into account first.
    over_live.folder_id = uuid(4);
    over_live.favorite = true;
    VaultItemRecord over_trashed = item(11, "import", 2);
    VaultItemRecord fresh = item(12, "import");
    fresh.folder_id = uuid(1);
    // An item without a key must still be queued, with NULL in that column; the count near the end
    // of the test finds this one.
    fresh.enc_item_key.reset();
    ASSERT_OK(import(folders, {over_live, over_trashed, fresh},
                     {{"theme", "light"}, {"import-map:x", "y"}}));
    EXPECT_FALSE(db().in_transaction());

    // Folders: the live one untouched, the tombstone revived, new ones dirty.
    EXPECT_EQ(
        text("SELECT name || sync_dirty FROM folders WHERE id = '" + uuid(1).to_string() + "'"),
        "live0");
    // The expected text reads as name "revived", deleted 0, sync_dirty 1, server_revision 3:
    // revival keeps the revision set before the deletion.
    EXPECT_EQ(
        text("SELECT name || deleted || sync_dirty || server_revision FROM folders WHERE id = '" +
             uuid(2).to_string() + "'"),
        "revived013");
    // The imported record carried 08:00:10, yet the revived folder keeps its first creation time.
    EXPECT_EQ(text("SELECT created_at FROM folders WHERE id = '" + uuid(2).to_string() + "'"),
              "2024-05-01T08:00:00+00:00");
    EXPECT_EQ(text("SELECT parent_id || sync_dirty FROM folders WHERE id = '" +
                   uuid(4).to_string() + "'"),
              uuid(3).to_string() + "1");

    // Items: both replaced rows archived with their reasons; all queued.
    EXPECT_EQ(db().get_item(uuid(10)).value(), over_live);
    EXPECT_FALSE(db().get_item(uuid(11)).value()->deleted);
    EXPECT_EQ(db().get_item(uuid(12)).value(), fresh);
    EXPECT_EQ(
        text("SELECT reason FROM item_versions WHERE item_id = '" + uuid(10).to_string() + "'"),
        "import_hierarchy_realign");
    // The trailing 1 is the archived row's deleted flag: the version holds the trashed state,
    // while the item itself is live again.
    EXPECT_EQ(text("SELECT reason || deleted FROM item_versions WHERE item_id = '" +
                   uuid(11).to_string() + "'"),
              "import_restore1");
    // Two versions for three items: the fresh one replaced nothing.
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 2);
    EXPECT_EQ(
        count("SELECT count(*) FROM sync_queue WHERE operation = 'Upsert' AND retry_count = 0"), 3);
    // An item with a server revision is queued on top of it, here 6; a new item is queued on 0.
    EXPECT_EQ(db().sync_queue_base_revision(uuid(10)).value(), std::optional<std::int64_t>(6));
    EXPECT_EQ(db().sync_queue_base_revision(uuid(12)).value(), std::optional<std::int64_t>(0));
    // The 1 before 2024 is the favorite flag, not part of the date.
    EXPECT_EQ(text("SELECT folder_id || favorite || created_at FROM sync_queue WHERE item_id = '" +
                   uuid(10).to_string() + "'"),
              uuid(4).to_string() + "12024-05-01T08:00:10.000000Z");
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE enc_item_key IS NULL"), 1);

    EXPECT_EQ(db().get_setting("theme").value(), std::optional<std::string>("light"));
    EXPECT_EQ(db().get_setting("import-map:x").value(), std::optional<std::string>("y"));
}

TEST_F(BatchImportTest, AnyFailureLeavesNothingOfTheCall) {
    ASSERT_OK(db().upsert_folder(uuid(1), "existing", std::nullopt, 1));
    ASSERT_OK(db().upsert_folder(uuid(2), "tombstone", std::nullopt, 1));
    ASSERT_OK(db().delete_folder(uuid(2)));
    VaultItemRecord existing = item(10);
    ASSERT_OK(db().upsert_item(existing));

    // Overwrites the existing item, so a rollback that missed it would show in both the item data
    // and the version count.
    VaultItemRecord replacing = item(10, "import", 2);
    VaultItemRecord in_tombstone = item(11);
    // The row of folder 2 is still in the table, but marked deleted, and must count as missing.
    in_tombstone.folder_id = uuid(2);
    VaultItemRecord in_new = item(12);
    // Valid only in the cases that also import folder 5.
    in_new.folder_id = uuid(5);

    std::vector<FolderRecord> chain;  // 20 > 21 > ... > 30: eleven levels
    // Each folder's parent is the one pushed just before it, so the order is valid and depth is
    // the sole reason for refusal.
    for (int n = 20; n <= 30; ++n)
        chain.push_back(folder(n, n == 20 ? std::nullopt : std::optional<int>(n - 1)));

    // A null trigger means the import must refuse the input itself; otherwise the trigger makes a
    // write fail midway. Good entries precede the bad one where possible, as in 5, then 7 under
    // the later 6. In the archive case in_new goes first because only replacing has an old row to
    // archive.
    const struct {
        const char* name;
        std::vector<FolderRecord> folders;
        std::vector<VaultItemRecord> items;
        Settings settings;
        const char* trigger;
        std::string text;
    } cases[] = {
        {"child before parent",
         {folder(5), folder(7, 6), folder(6)},
         {replacing},
         {{"k", "v"}},
         nullptr,
         "the selected parent collection does not exist"},
        {"too deep", chain, {}, {}, nullptr, "collection hierarchy cannot exceed 10 levels"},
        {"item in a tombstone",
         {folder(5)},
         {replacing, in_tombstone},
         {},
         nullptr,
         "item " + uuid(11).to_string() + " references missing collection " + uuid(2).to_string()},
        {"item in a missing folder",
         {},
         {replacing, in_new},
         {},
         nullptr,
         "item " + uuid(12).to_string() + " references missing collection " + uuid(5).to_string()},
        {"settings write fails",
         {folder(5)},
         {replacing, in_new},
         {{"k", "v"}},
         "BEFORE INSERT ON settings",
         "injected"},
        {"version archive fails",
         {folder(5)},
         {in_new, replacing},
         {},
         "BEFORE INSERT ON item_versions",
         "injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the
        // earlier writes vanish only if the import rolls back itself.
        if (c.trigger)
            exec(std::string("CREATE TRIGGER fail ") + c.trigger +
                 " BEGIN SELECT RAISE(ABORT, 'injected'); END");
        const std::string before = snapshot();
        auto result = import(c.folders, c.items, c.settings);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        // An item pointing at a missing folder is reported as the same kind as a bad folder tree.
        EXPECT_EQ(result.error().kind(), c.trigger ? StorageError::Kind::Database
                                                   : StorageError::Kind::InvalidFolderHierarchy);
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(db().in_transaction());
        // The cases share one database, and a trigger left behind would break the next CREATE and
        // later imports.
        if (c.trigger) exec("DROP TRIGGER fail");
    }
    // Compares the full record after the whole series, including fields the snapshot leaves out.
    EXPECT_EQ(db().get_item(uuid(10)).value(), existing);
}

}  // namespace batch_import_test
}  // namespace
}  // namespace corvane::storage
