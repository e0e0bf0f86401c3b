// Item rows, the version archive, the trash, the sync queue and conflicts, on
// real SQLCipher files.
#include <limits>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "storage/backup.hpp"
#include "storage/items.hpp"
#include "storage/tests/rows_fixture.hpp"

namespace corvane::storage {
namespace {
namespace items_test {

using testing::bytes;
using testing::uuid;

class ItemsTest : public testing::RowsTest {
protected:
    // Counts rows and not items: each local change adds a row of its own, so an item edited twice
    // gives 2.
    std::int64_t queue_rows(const common::Uuid& id) {
        return count("SELECT count(*) FROM sync_queue WHERE item_id = '" + id.to_string() + "'");
    }
    std::int64_t version_rows(const common::Uuid& id) {
        return count("SELECT count(*) FROM item_versions WHERE item_id = '" + id.to_string() + "'");
    }
};

TEST(Sha256HexTest, PublishedVectors) {
    EXPECT_EQ(sha256_hex(bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input has a digest of its own and is not an error.
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ItemsTest, UpsertRoundTripsAndKeepsServerRevision) {
    VaultItemRecord record = item(1);
    // Nothing in this test creates folder 90, yet the row is accepted: an item may name a folder
    // that is not stored here.
    record.folder_id = uuid(90);
    record.favorite = true;
    ASSERT_OK(db().upsert_item(record));
    ASSERT_OK(db().set_item_server_revision(record.id, 12));

    record.data = bytes("changed");
    record.revision = 2;
    // Clearing the two optional fields checks that the second upsert writes nulls over the old
    // values instead of keeping them.
    record.folder_id.reset();
    record.enc_item_key.reset();
    ASSERT_OK(db().upsert_item(record));

    auto stored = db().get_item(record.id);
    ASSERT_TRUE(stored && *stored) << testing::describe(stored);
    EXPECT_EQ(**stored, record);
    // The record carries no server revision, so an upsert must leave the stored 12 alone.
    // Resetting it would make the next queued change start from the wrong base.
    EXPECT_EQ(db().get_item_server_revision(record.id).value(), std::optional<std::int64_t>(12));
    EXPECT_EQ(text("SELECT updated_at FROM vault_items"), "2024-05-01T08:00:00+00:00");

    EXPECT_EQ(db().get_item(uuid(2)).value(), std::nullopt);
    EXPECT_EQ(db().get_item_server_revision(uuid(2)).value(), std::nullopt);
    ASSERT_OK(db().set_item_server_revision(uuid(2), 5));  // no row: not an error
}

TEST_F(ItemsTest, ListsFilterTrashAndOrderNewestFirst) {
    for (int n = 1; n <= 3; ++n) {
        ASSERT_OK(db().upsert_item(item(n)));
        // Keeps the change times apart. The items are stamped at 0, 1 and 2 seconds and the
        // deletion below at 3, so the full list reads 1, 3, 2.
        advance_seconds(1);
    }
    ASSERT_OK(db().soft_delete_item(uuid(1)));  // now the newest change

    auto ids = [](const std::vector<VaultItemRecord>& rows) {
        std::vector<common::Uuid> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    };
    EXPECT_EQ(ids(db().list_items().value()), (std::vector{uuid(3), uuid(2)}));
    EXPECT_EQ(ids(db().list_deleted_items().value()), (std::vector{uuid(1)}));
    EXPECT_EQ(ids(db().list_all_items().value()), (std::vector{uuid(1), uuid(3), uuid(2)}));
}

TEST_F(ItemsTest, SaveWithPreviousArchivesOneVersion) {
    VaultItemRecord previous = item(1);
    // The content "abc" is chosen so that the version's checksum can be compared with the
    // published digest.
    previous.data = bytes("abc");
    previous.revision = 3;
    previous.folder_id = uuid(77);
    previous.favorite = true;
    ASSERT_OK(db().upsert_item(previous));
    const common::Timestamp previous_time = previous.updated_at;

    // Moving the clock separates the time the old state was written from the time it was archived;
    // the version has to record both.
    advance_seconds(60);
    VaultItemRecord next = previous;
    next.data = bytes("new");
    next.revision = 4;
    next.updated_at = now();
    ASSERT_OK(db().save_local_item(next, &previous, kReasonUserEdit));

    EXPECT_EQ(db().get_item(next.id).value(), next);
    auto versions = db().list_all_item_versions();
    ASSERT_TRUE(versions.has_value()) << testing::describe(versions);
    ASSERT_EQ(versions->size(), 1u);
    const ItemVersionRecord& version = versions->front();
    EXPECT_EQ(version.item_id, previous.id);
    // A version gets an id of its own, because one item can have many of them. The link back to
    // the item is item_id.
    EXPECT_NE(version.id, previous.id);
    EXPECT_EQ(version.data, previous.data);
    EXPECT_EQ(version.enc_item_key, previous.enc_item_key);
    EXPECT_EQ(version.source_revision, 3);
    EXPECT_EQ(version.source_updated_at, previous_time);
    EXPECT_EQ(version.folder_id, previous.folder_id);
    EXPECT_TRUE(version.favorite);
    EXPECT_FALSE(version.deleted);
    EXPECT_EQ(version.archived_at, now());
    EXPECT_EQ(version.reason, "user_edit");
    EXPECT_EQ(version.checksum_sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EXPECT_EQ(queue_rows(next.id), 1);
    EXPECT_EQ(text("SELECT operation FROM sync_queue"), "Upsert");
    // The hex spells "new" (6E, 65, 77): the queue takes the state just saved, while the archive
    // takes the one it replaced.
    EXPECT_EQ(text("SELECT hex(data) FROM sync_queue"), "6E6577");
}

TEST_F(ItemsTest, SaveWithoutPreviousArchivesNothing) {
    // A null previous record means there is no earlier state to keep. The change is queued all the
    // same.
    ASSERT_OK(db().save_local_item(item(1), nullptr, kReasonUserEdit));
    EXPECT_EQ(version_rows(uuid(1)), 0);
    EXPECT_EQ(queue_rows(uuid(1)), 1);
    ASSERT_TRUE(db().get_item(uuid(1)).value().has_value());
}

TEST_F(ItemsTest, SaveWithPreviousOfAnotherIdWritesNothing) {
    const VaultItemRecord other = item(2);
    // The previous record has to belong to the item being saved. Otherwise the content of item 2
    // would be archived as history of item 1.
    auto saved = db().save_local_item(item(1), &other, kReasonUserEdit);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "Serialization error: item version id does not match current item");
    // Neither table may keep a trace of the refused save, and no transaction may be left open for
    // the next call to run into.
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 0);
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(ItemsTest, FailedQueueWriteRollsBackTheSave) {
    VaultItemRecord previous = item(1);
    ASSERT_OK(db().upsert_item(previous));
    // The queue insert is made to fail because the save also writes the item and its version. An
    // item changed without a queue row would never reach the server.
    exec(
        "CREATE TRIGGER fail_queue BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, "
        "'injected'); END");

    VaultItemRecord next = item(1, "edited", 2);
    auto saved = db().save_local_item(next, &previous, kReasonUserEdit);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), StorageError::Kind::Database);
    // The old row is back in full and the version is gone, so the caller can repeat the save
    // without archiving the same state twice.
    EXPECT_EQ(db().get_item(previous.id).value(), previous);
    EXPECT_EQ(version_rows(previous.id), 0);
    EXPECT_FALSE(db().in_transaction());
}

TEST_F(ItemsTest, ArchiveKeepsTheNewestFiftyVersions) {
    VaultItemRecord current = item(1, "v", 0);
    ASSERT_OK(db().upsert_item(current));
    // Each round archives the state it replaces, so 51 rounds archive revisions 0 to 50. That is
    // one over the limit, and revision 0 is dropped. The current revision 51 is not in the
    // archive.
    for (int n = 1; n <= 51; ++n) {
        advance_seconds(1);
        VaultItemRecord next = item(1, "v", n);
        ASSERT_OK(db().upsert_item_with_version(next, &current, kReasonSyncRemote));
        current = next;
    }
    auto versions = db().list_all_item_versions();
    ASSERT_TRUE(versions.has_value()) << testing::describe(versions);
    ASSERT_EQ(versions->size(), 50u);
    EXPECT_EQ(versions->front().source_revision, 50);  // newest first
    EXPECT_EQ(versions->back().source_revision, 1);    // revision 0, archived first, is gone
}

TEST_F(ItemsTest, ArchiveTrimsTheFirstInsertedOfEqualTimes) {
    // The clock stands still: every version has the same archived_at.
    VaultItemRecord current = item(1, "v", 0);
    ASSERT_OK(db().upsert_item(current));
    // 52 rounds archive revisions 0 to 51, two more than fit. With equal times the order of
    // insertion has to decide, so 0 and 1 go and 2 is the lowest left.
    for (int n = 1; n <= 52; ++n) {
        VaultItemRecord next = item(1, "v", n);
        ASSERT_OK(db().upsert_item_with_version(next, &current, kReasonSyncRemote));
        current = next;
    }
    EXPECT_EQ(version_rows(uuid(1)), 50);
    EXPECT_EQ(count("SELECT min(source_revision) FROM item_versions"), 2);
    auto versions = db().list_all_item_versions().value();
    // The list breaks the same tie the other way round: the version inserted last comes first.
    EXPECT_EQ(versions.front().source_revision, 51);
}

TEST_F(ItemsTest, DeleteTrashesAndQueuesDelete) {
    VaultItemRecord record = item(1, "sealed", 4);
    ASSERT_OK(db().upsert_item(record));
    // 90 seconds after 08:00:00 is 08:01:30, the time expected below in the item row and in the
    // queue row.
    advance_seconds(90);
    ASSERT_OK(db().delete_local_item(record.id));

    auto stored = db().get_item(record.id).value().value();
    EXPECT_TRUE(stored.deleted);
    EXPECT_EQ(stored.updated_at, now());
    // Moving an item to the trash leaves its revision alone; restoring it is what raises the
    // number.
    EXPECT_EQ(stored.revision, 4);
    EXPECT_EQ(stored.data, record.data);
    EXPECT_EQ(text("SELECT operation FROM sync_queue"), "Delete");
    // The queue orders by this text: always the fixed-width form.
    EXPECT_EQ(text("SELECT created_at FROM sync_queue"), "2024-05-01T08:01:30.000000Z");
    // The item row keeps the shorter form with an offset, unlike the queue. The two texts name the
    // same instant but must not be compared as strings.
    EXPECT_EQ(text("SELECT updated_at FROM vault_items"), "2024-05-01T08:01:30+00:00");
    // The queued Delete still carries the sealed content, not an empty value.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE data = x'" +
                    common::hex_encode(record.data) + "'"),
              1);

    ASSERT_OK(db().delete_local_item(uuid(2)));  // no row: succeeds, queues nothing
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 1);

    // Deleting a trashed item again keeps its deletion time and queues nothing more.
    advance_seconds(60);
    // The first deletion time has to hold, since the age of a trashed item decides when it is
    // purged. A new stamp would put that off with each repeated delete.
    ASSERT_OK(db().delete_local_item(record.id));
    EXPECT_EQ(text("SELECT updated_at FROM vault_items"), "2024-05-01T08:01:30+00:00");
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 1);
}

TEST_F(ItemsTest, RestoreTakesOutOfTrashWithNextRevision) {
    ASSERT_OK(db().upsert_item(item(1, "sealed", 4)));
    // A live item has nothing to be restored from, and the refusal keeps its revision from rising
    // for no reason.
    auto live = db().restore_item(uuid(1));
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message(), "Item not found: Item not in trash");
    auto missing = db().restore_item(uuid(2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);

    // soft_delete_item changes the row without queueing anything, so the one queue row counted
    // later comes from the restore.
    ASSERT_OK(db().soft_delete_item(uuid(1)));
    advance_seconds(5);
    ASSERT_OK(db().restore_item(uuid(1)));
    auto stored = db().get_item(uuid(1)).value().value();
    EXPECT_FALSE(stored.deleted);
    // The revision goes from 4 to 5 because the restored state is a new state of the item,
    // although its content is the same.
    EXPECT_EQ(stored.revision, 5);
    EXPECT_EQ(stored.updated_at, now());
    EXPECT_EQ(stored.enc_item_key, item(1).enc_item_key);
    EXPECT_EQ(text("SELECT operation FROM sync_queue"), "Upsert");
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 1);
    // The trashed state is archived, as every replaced state is.
    EXPECT_EQ(version_rows(uuid(1)), 1);
    EXPECT_EQ(text("SELECT reason FROM item_versions"), "trash_restore");
    // The archived version keeps its deleted flag, so the history shows that this state was in the
    // trash.
    EXPECT_EQ(count("SELECT deleted FROM item_versions"), 1);
}

TEST_F(ItemsTest, PurgeRemovesOnlyTrashedItemsWithTheirVersions) {
    VaultItemRecord first = item(1);
    ASSERT_OK(db().upsert_item(first));
    // Gives the item one version and one queue row, so the purge below has both to deal with.
    ASSERT_OK(db().save_local_item(item(1, "second", 2), &first, kReasonUserEdit));

    // Purging can't be undone, so an item has to be in the trash first. The refusal must leave the
    // row and its version in place.
    auto live = db().purge_item(uuid(1));  // live: nothing happens, and it says so
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind(), StorageError::Kind::NotFound);
    EXPECT_TRUE(db().get_item(uuid(1)).value().has_value());
    EXPECT_EQ(version_rows(uuid(1)), 1);

    ASSERT_OK(db().soft_delete_item(uuid(1)));
    ASSERT_OK(db().purge_item(uuid(1)));
    EXPECT_FALSE(db().get_item(uuid(1)).value().has_value());
    EXPECT_EQ(version_rows(uuid(1)), 0);
    EXPECT_EQ(queue_rows(uuid(1)), 1);  // the queue is the sync engine's
    // An item that never existed gives the same kind of error as a live one.
    EXPECT_EQ(db().purge_item(uuid(3)).error().kind(), StorageError::Kind::NotFound);
}

TEST_F(ItemsTest, PurgeOldDeletedUsesTheDayCutOff) {
    // The capture has to be in place before the purges run, because the test reads their log lines
    // afterwards.
    common::LogCapture logs;
    for (int n = 1; n <= 3; ++n) {
        VaultItemRecord record = item(n);
        ASSERT_OK(db().upsert_item(record));
        // Each item gets one archived version, so the test can see that versions go together with
        // a purged item and stay with one that is kept.
        ASSERT_OK(db().upsert_item_with_version(item(n, "again", 2), &record, kReasonUserEdit));
    }
    ASSERT_OK(db().soft_delete_item(uuid(1)));  // trashed 31 days before the purge
    advance_seconds(2 * 86'400);
    ASSERT_OK(db().soft_delete_item(uuid(2)));  // 29 days before
    // The clock now stands 2 + 29 = 31 days after the first deletion and 29 days after the second.
    // With a limit of 30 days, item 1 goes and item 2 stays.
    advance_seconds(29 * 86'400);

    auto purged = db().purge_old_deleted(30);
    ASSERT_TRUE(purged.has_value()) << testing::describe(purged);
    EXPECT_EQ(*purged, 1u);
    EXPECT_FALSE(db().get_item(uuid(1)).value().has_value());
    EXPECT_EQ(version_rows(uuid(1)), 0);
    EXPECT_TRUE(db().get_item(uuid(2)).value().has_value());
    EXPECT_EQ(version_rows(uuid(2)), 1);
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "Purged 1 old deleted items (>30 days)"));

    // Emptying the trash: everything trashed before this instant, nothing live.
    advance_seconds(1);
    // With 0 days the cut-off is the present moment. Item 2 was trashed before it and goes; item 3
    // is older but live, so its age does not matter.
    EXPECT_EQ(db().purge_old_deleted(0).value(), 1u);
    EXPECT_TRUE(db().get_item(uuid(3)).value().has_value());
    EXPECT_FALSE(db().get_item(uuid(2)).value().has_value());
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "Purged 1 old deleted items (>0 days)"));

    // Turning this many days into seconds does not fit in 64 bits. The call has to return an
    // error, because a wrapped cut-off could select items that are not due.
    auto absurd = db().purge_old_deleted(std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(absurd);
}

TEST_F(ItemsTest, QueueRowsCarryBaseRevisions) {
    // No queue row gives an empty value, which is different from 0, the base of an item the server
    // has never seen.
    EXPECT_EQ(db().sync_queue_base_revision(uuid(1)).value(), std::nullopt);

    // Never synced: base 0.
    ASSERT_OK(db().save_local_item(item(1), nullptr, kReasonUserEdit));
    EXPECT_EQ(db().sync_queue_base_revision(uuid(1)).value(), std::optional<std::int64_t>(0));

    // Each save adds its own row with the server revision of that moment; the
    // base of the pending changes is the one the oldest row was queued from.
    ASSERT_OK(db().upsert_item(item(2)));
    // The server revision moves from 7 to 9 between two saves, so the two queue rows carry
    // different bases.
    ASSERT_OK(db().set_item_server_revision(uuid(2), 7));
    ASSERT_OK(db().save_local_item(item(2, "a", 2), nullptr, kReasonUserEdit));
    ASSERT_OK(db().set_item_server_revision(uuid(2), 9));
    ASSERT_OK(db().save_local_item(item(2, "b", 3), nullptr, kReasonUserEdit));
    EXPECT_EQ(queue_rows(uuid(2)), 2);
    EXPECT_EQ(count("SELECT base_revision FROM sync_queue WHERE item_id = '" + uuid(2).to_string() +
                    "' ORDER BY rowid DESC LIMIT 1"),
              9);
    // The oldest row decides: the pending edits began from revision 7. Answering 9 would claim
    // that they already build on a server state they were not made from.
    EXPECT_EQ(db().sync_queue_base_revision(uuid(2)).value(), std::optional<std::int64_t>(7));
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE retry_count <> 0"), 0);

    // A row the engine left without a base reads as 0.
    exec(
        "INSERT INTO sync_queue (id, item_id, operation, data, created_at) VALUES "
        "('q', '" +
        uuid(3).to_string() + "', 'Upsert', x'00', '2024-05-01T08:00:00+00:00')");
    EXPECT_EQ(db().sync_queue_base_revision(uuid(3)).value(), std::optional<std::int64_t>(0));
}

// The folder and favourite left by a detached folder must not outlive the next
// local change: the new row carries the item as it is now.
TEST_F(ItemsTest, ALocalChangeDropsTheQueuedOverrideOfADetachedFolder) {
    // The override says no folder and not a favourite, the opposite of the item saved next. If it
    // survived the save, it would contradict the new queue row.
    ASSERT_OK(db().set_setting("queue_meta:" + uuid(1).to_string(), "|false"));
    VaultItemRecord moved = item(1);
    moved.folder_id = uuid(7);
    moved.favorite = true;
    ASSERT_OK(db().save_local_item(moved, nullptr, kReasonUserEdit));
    EXPECT_EQ(db().get_setting("queue_meta:" + uuid(1).to_string()).value(), std::nullopt);
    EXPECT_EQ(count("SELECT favorite FROM sync_queue"), 1);

    // Settling a change the service already holds takes the item's whole queue.
    ASSERT_OK(db().set_setting("queue_meta:" + uuid(1).to_string(), "|true"));
    // Adds a stored conflict for the same item, so that settling has a queue row, an override and
    // a conflict to clear.
    ASSERT_OK(db().insert_conflict(uuid(1), bytes("l"), bytes("r"), std::nullopt, 3, now(), false,
                                   std::nullopt, false, "2024-05-01T08:00:00Z"));
    ASSERT_OK(db().settle_queued_item(uuid(1), 3));
    EXPECT_EQ(queue_rows(uuid(1)), 0);
    EXPECT_EQ(db().get_setting("queue_meta:" + uuid(1).to_string()).value(), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
    // Settling also records the server's revision 3, which becomes the base of the next local
    // change.
    EXPECT_EQ(db().get_item_server_revision(uuid(1)).value(), std::optional<std::int64_t>(3));
}

TEST_F(ItemsTest, ConflictsReplaceOnTheSameDetectionTime) {
    const auto local = bytes("local");
    const auto remote = bytes("remote");
    const auto key = bytes("rk");
    // Fixes the item and both contents and varies the detection time and the revision, so a
    // replaced row can be told from an added one by its revision.
    auto record = [&](std::string_view detected, std::int64_t revision) {
        return db().insert_conflict(uuid(1), local, remote, std::span<const std::uint8_t>(key),
                                    revision, now(), true, uuid(5), true, detected);
    };
    ASSERT_OK(record("2024-05-01T08:00:00+00:00", 1));
    ASSERT_OK(record("2024-05-01T08:00:00+00:00", 2));
    // An item and a detection time together identify a conflict. Recording the same pair again
    // overwrites the row, and revision 2 takes the place of 1.
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
    EXPECT_EQ(count("SELECT remote_revision FROM sync_conflicts"), 2);
    EXPECT_EQ(count("SELECT remote_metadata_complete FROM sync_conflicts"), 1);
    EXPECT_EQ(text("SELECT remote_folder_id FROM sync_conflicts"), uuid(5).to_string());

    // The detection time orders an item's rows, so every form of one instant is
    // stored as the one fixed text: the same time in "Z" form is the same row, a
    // later time with an offset is a later row, and text that is no time is refused.
    EXPECT_EQ(text("SELECT detected_at FROM sync_conflicts"), "2024-05-01T08:00:00.000000Z");
    ASSERT_OK(record("2024-05-01T08:00:00Z", 3));
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
    // 10:00:00.5 at offset +02:00 is 08:00:00.5 in UTC, half a second after the first conflict, so
    // this is a second row. Compared as written, it would seem two hours later.
    ASSERT_OK(record("2024-05-01T10:00:00.5+02:00", 4));
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 2);
    EXPECT_EQ(count("SELECT remote_revision FROM sync_conflicts WHERE detected_at = "
                    "'2024-05-01T08:00:00.500000Z'"),
              4);
    // Text that can't be read as a time has no place in the order of an item's conflicts, so the
    // call fails instead of storing it as it is.
    EXPECT_FALSE(record("yesterday", 5));

    // A remote side without a key or folder is stored as SQL NULL in both columns, not as an empty
    // blob or empty text.
    ASSERT_OK(db().insert_conflict(uuid(2), local, remote, std::nullopt, 1, now(), false,
                                   std::nullopt, false, "2024-05-02T00:00:00+00:00"));
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE remote_enc_item_key IS NULL AND "
                    "remote_folder_id IS NULL"),
              1);
}

}  // namespace items_test
}  // namespace
}  // namespace corvane::storage
