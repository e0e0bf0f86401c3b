/*
 * Runs the session's operations on single items and its lists: saving with and without a
 * precondition, trash and restore, search, snapshots, and refusal once locked. Tests either go
 * through the session or put rows straight into the database to reach states that a save would not
 * produce. The answers are then checked against the stored row, the sync queue, the archived
 * versions and the in-memory index. The index and the rows describe the same items, so several
 * tests change one of them and check that the other is not trusted blindly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"
#include "crypto/keys.hpp"
#include "storage/sync_records.hpp"

namespace corvane::core::session {
namespace {
namespace item_operations_test {

using testing::login;

// Only whether it failed, and how.
template <class T>
CoreResult<void> outcome(CoreResult<T> result) {
    // Dropping the value gives results of different types one common type, so that they fit into a
    // single table. The error is moved out, which is fine because the result was taken by value.
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// The helpers look past the session at what a save leaves behind for one item: its queue entries,
// its archived rows and its content as read back.
class ItemOperationsTest : public testing::UnlockedVaultTest {
protected:
    // A refused save must leave this number alone, since a leftover entry would be pushed by the
    // next sync.
    std::int64_t queued(const common::Uuid& id) {
        return db([&](storage::Database& d) {
            return d.query_one(
                "SELECT COUNT(*) FROM sync_queue WHERE item_id = ?1",
                [](const storage::Row& r) { return r.get_int64(0); }, id);
        });
    }
    std::size_t versions_of(const common::Uuid& id) {
        // Counts archived rows of the versions table. The history list inside the sealed item is
        // separate, and tests check both.
        const auto all = versions();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& v) { return v.item_id == id; }));
    }
    vault::VaultItem stored(const common::Uuid& id) { return session.get_item(id).value(); }
};

TEST_F(ItemOperationsTest, NewItemIsWrittenWithRevisionOneAndNoCallerHistory) {
    auto item = login("Bank");
    // A new item has no earlier state in this vault, so the history that the caller brings along
    // must be dropped.
    item.history.push_back({.data = "{}", .timestamp = {.seconds = 5, .nanos = 0}});
    common::LogCapture log;
    ASSERT_TRUE(session.save_item(item));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Saved item " + item.id.to_string()));

    const auto written = row(item.id).value();
    EXPECT_EQ(written.revision, 1);
    EXPECT_FALSE(written.deleted);
    ASSERT_TRUE(written.enc_item_key);
    const auto back = stored(item.id);
    EXPECT_TRUE(back.history.empty());
    EXPECT_EQ(back.name.view(), "Bank");
    // The change time is the one the save gave the row, while the creation time is kept from the
    // caller.
    EXPECT_EQ(back.updated_at, written.updated_at);
    EXPECT_EQ(back.created_at, item.created_at);
    EXPECT_EQ(queued(item.id), 1);
    // Nothing was replaced, so nothing is archived.
    EXPECT_EQ(versions_of(item.id), 0u);
    EXPECT_EQ(index_ids(), std::vector{item.id});
}

TEST_F(ItemOperationsTest, StalePreconditionFailsAndChangesNothing) {
    const auto item = login("Bank");
    ASSERT_TRUE(session.save_item(item));
    const auto current = row(item.id).value();

    auto trashed = login("Trashed");
    ASSERT_TRUE(session.save_item(trashed));
    ASSERT_TRUE(session.delete_item(trashed.id));
    const auto trashed_row = row(trashed.id).value();

    const auto fresh = login("Never saved");
    common::Timestamp one_nano_off = current.updated_at;
    // Shifts the time by one nanosecond without leaving the second: 250 becomes 249, and 0 becomes
    // 1 because the field cannot go below zero. A comparison by whole seconds would let this case
    // through.
    one_nano_off.nanos = one_nano_off.nanos == 0 ? 1 : one_nano_off.nanos - 1;
    common::Timestamp one_second_off = current.updated_at;
    one_second_off.seconds -= 1;
    // The trashed case passes the exact time of its row, so the refusal there is due to the
    // deleted mark alone. The unsaved item shows that a missing row counts as a conflict and is
    // not created.
    const struct {
        const char* what;
        const vault::VaultItem* item;
        common::Timestamp expected;
    } cases[] = {
        {"same second, other nanosecond", &item, one_nano_off},
        {"an earlier second", &item, one_second_off},
        {"no row yet", &fresh, current.updated_at},
        {"row in the trash", &trashed, trashed_row.updated_at},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = *c.item;
        changed.notes = "changed";
        const auto saved = session.save_item_if_unchanged(changed, c.expected);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), CoreError::Kind::SyncConflict);
        EXPECT_EQ(saved.error().message(), "Sync conflict: item " + c.item->id.to_string());
    }
    // Compares complete rows, so a change to the revision, time or sealed data would show as well.
    EXPECT_EQ(row(item.id), current);
    EXPECT_EQ(row(trashed.id), trashed_row);
    EXPECT_FALSE(row(fresh.id));
    EXPECT_EQ(queued(item.id), 1);

    // The change time the editor got from get_item is the row's, so it matches.
    auto edited = stored(item.id);
    edited.notes = "changed";
    // The precondition is the change time as read, not a new one; the caller must hand it back
    // unchanged.
    ASSERT_TRUE(session.save_item_if_unchanged(edited, edited.updated_at));
    EXPECT_EQ(row(item.id)->revision, 2);
}

TEST_F(ItemOperationsTest, HistoryGrowsOnlyWithContentAndKeepsThirty) {
    auto item = login("Bank");
    item.tags = {"a", "b"};
    ASSERT_TRUE(session.save_item(item));
    const auto first = stored(item.id);

    // Only the times differ: a new revision and change time, but no history.
    auto same = first;
    same.created_at = {.seconds = 1, .nanos = 0};
    same.updated_at = {.seconds = 2, .nanos = 0};
    ASSERT_TRUE(session.save_item(same));
    EXPECT_EQ(row(item.id)->revision, 2);
    // The times set by the caller are not used: the save stamps the row itself, strictly later
    // than before.
    EXPECT_GT(row(item.id)->updated_at, first.updated_at);
    EXPECT_TRUE(stored(item.id).history.empty());
    EXPECT_EQ(versions_of(item.id), 0u);

    // Swapped tags are a change; the entry records the stored state.
    const auto before_swap = stored(item.id);
    auto swapped = before_swap;
    swapped.tags = {"b", "a"};
    // The order of tags is part of the content, so a swap alone adds a history entry and a
    // version.
    ASSERT_TRUE(session.save_item(swapped));
    auto after = stored(item.id);
    ASSERT_EQ(after.history.size(), 1u);
    const auto entry = vault::deserialize(after.history[0].data.view()).value();
    // The recorded state leaves out its own history; otherwise each entry would contain the
    // earlier ones again and the item would grow with every edit.
    EXPECT_TRUE(entry.history.empty());
    EXPECT_EQ(entry.tags, (std::vector<std::string>{"a", "b"}));
    // The entry is dated by when the replaced state was saved, not by when it was replaced.
    EXPECT_EQ(after.history[0].timestamp, before_swap.updated_at);
    EXPECT_EQ(versions_of(item.id), 1u);
    EXPECT_EQ(versions().front().reason, "user_edit");

    // A change inside a section counts too; after 31 changes the creating state is gone.
    for (int i = 0; i < 30; ++i) {
        auto next = stored(item.id);
        next.sections[0].fields[1].value = common::SecretString("password " + std::to_string(i));
        ASSERT_TRUE(session.save_item(next));
    }
    after = stored(item.id);
    ASSERT_EQ(after.history.size(), 30u);
    EXPECT_EQ(vault::deserialize(after.history.front().data.view())->tags,
              (std::vector<std::string>{"b", "a"}));
    // Entries run from oldest to newest and hold replaced states. The last save wrote "password
    // 29", so the newest entry holds "password 28".
    EXPECT_EQ(
        vault::deserialize(after.history.back().data.view())->sections[0].fields[1].value.view(),
        "password 28");
    // One creation, one save with other times, one swap and 30 edits: 1 + 1 + 1 + 30 = 33. The
    // limit on history does not affect the revision.
    EXPECT_EQ(row(item.id)->revision, 33);
}

// An item as earlier builds wrote it, kept as text so that no later change to the writer
// can move the fixture with it: two earlier states whose texts hold escaped quotes, a
// newline and a non-ASCII letter, one change time with a fraction.
constexpr std::string_view kItemWrittenBefore =
    R"json({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_type":"login","name":"Mail","sections":[{"id":"default","label":"Details","fields":[{"id":"password","label":"Password","field_type":"password","value":"v3","hidden":true}]}],"folder_id":null,"favorite":false,"history":[{"data":"{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"item_type\":\"login\",\"name\":\"Mail\",\"sections\":[{\"id\":\"default\",\"label\":\"Details\",\"fields\":[{\"id\":\"password\",\"label\":\"Password\",\"field_type\":\"password\",\"value\":\"v1\",\"hidden\":true}]}],\"folder_id\":null,\"favorite\":false,\"history\":[],\"notes\":\"line \\\"one\\\"\\nZoë\",\"created_at\":\"2024-05-01T08:15:30Z\",\"updated_at\":\"2024-05-01T08:15:30Z\",\"passkey_data\":null,\"tags\":[\"mail\"],\"schema_version\":1}","timestamp":"2024-05-01T08:15:30Z"},{"data":"{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"item_type\":\"login\",\"name\":\"Mail\",\"sections\":[{\"id\":\"default\",\"label\":\"Details\",\"fields\":[{\"id\":\"password\",\"label\":\"Password\",\"field_type\":\"password\",\"value\":\"v2\",\"hidden\":true}]}],\"folder_id\":null,\"favorite\":false,\"history\":[],\"notes\":\"line \\\"one\\\"\\nZoë\",\"created_at\":\"2024-05-01T08:15:30Z\",\"updated_at\":\"2024-05-02T08:15:30.250Z\",\"passkey_data\":null,\"tags\":[\"mail\"],\"schema_version\":1}","timestamp":"2024-05-02T08:15:30.250Z"}],"notes":"line \"one\"\nZoë","created_at":"2024-05-01T08:15:30Z","updated_at":"2024-05-03T08:15:30Z","passkey_data":null,"tags":["mail"],"schema_version":1})json";

TEST_F(ItemOperationsTest, AnItemWrittenBeforeOpensEditsAndQueuesInTheSameForm) {
    const auto id = common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    // The row is sealed by hand: the text under an item key, and that key wrapped with the vault
    // key. Saving the item through the session would rewrite the text and defeat the test.
    const auto item_key = crypto::ItemKey::generate().value();
    const storage::VaultItemRecord before{
        .id = id,
        .data =
            item_key
                .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(kItemWrittenBefore.data()),
                                   kItemWrittenBefore.size()))
                .value(),
        .revision = 7,
        .updated_at = common::parse_rfc3339("2024-05-03T08:15:30Z").value(),
        .deleted = false,
        .folder_id = std::nullopt,
        .favorite = false,
        .enc_item_key = item_key.wrap(account.material.vault_key).value(),
    };
    put(before);

    const auto opened = stored(id);
    // Compared as text, not by fields, so a change in key order, escaping or time format fails
    // here.
    EXPECT_EQ(vault::serialize(opened).view(), kItemWrittenBefore);
    ASSERT_EQ(opened.history.size(), 2u);

    auto edited = opened;
    edited.sections[0].fields[0].value = common::SecretString("v4");
    ASSERT_TRUE(session.save_item_if_unchanged(edited, opened.updated_at));

    // The earlier states stay as they were, the replaced one follows them, without its
    // history and at its own change time.
    const auto after = stored(id);
    ASSERT_EQ(after.history.size(), 3u);
    EXPECT_EQ(after.history[0], opened.history[0]);
    EXPECT_EQ(after.history[1], opened.history[1]);
    auto replaced = opened;
    // Mirrors what a history entry holds: the replaced item without its own history.
    replaced.history.clear();
    EXPECT_EQ(after.history[2].data.view(), vault::serialize(replaced).view());
    EXPECT_EQ(after.history[2].timestamp, opened.updated_at);
    EXPECT_EQ(after.sections[0].fields[0].value.view(), "v4");

    // The row keeps its item key; the replaced row is archived as it was; what the next
    // sync pushes is the row's own sealed item.
    const auto saved = row(id).value();
    EXPECT_EQ(saved.revision, 8);
    // The new content is sealed under the same item key. The wrapped key is compared as stored, so
    // wrapping the same key again would be noticed if it gave other bytes.
    EXPECT_EQ(saved.enc_item_key, before.enc_item_key);
    const auto archived = versions();
    ASSERT_EQ(archived.size(), 1u);
    // The archive holds the old sealed bytes themselves, so the row is copied and not opened and
    // sealed again.
    EXPECT_EQ(archived[0].data, before.data);
    const auto queue = db([](storage::Database& d) { return d.list_sync_queue_heads(10); });
    // The row put in by hand was not queued, so the single entry comes from the save.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].data, saved.data);
}

TEST_F(ItemOperationsTest, SaveKeepsTheItemKeyAndFollowsTheRowsFolder) {
    // The local variable hides the fixture's method of the same name, hence the explicit this.
    const auto folder = this->folder("Work");
    create(folder);
    auto item = login("Bank");
    item.folder_id = folder.id;
    ASSERT_TRUE(session.save_item(item));
    const auto key_before = row(item.id)->enc_item_key;

    // The folder deleted as an earlier build did: its items detached in the rows only,
    // the sealed items still naming it.
    db([&](storage::Database& d) { return d.delete_folder(folder.id); });
    auto read = stored(item.id);
    // The row and the sealed item disagree about the folder, and the row wins.
    EXPECT_FALSE(read.folder_id);
    // Saved as read, nothing changed: the detached folder is no change.
    ASSERT_TRUE(session.save_item(read));
    // If the save compared against the folder still named in the sealed item, an untouched item
    // would gain a history entry.
    EXPECT_TRUE(stored(item.id).history.empty());
    EXPECT_EQ(row(item.id)->enc_item_key, key_before);
}

TEST_F(ItemOperationsTest, GenerationFromAnEarlierSessionIsRefused) {
    const auto item = login("Bank");
    // Taken before the lock. The session is unlocked again by the time of the save, so a check of
    // the lock state alone would accept the stale number.
    const auto generation = session.generation();
    session.lock();
    unlock();
    const auto saved = session.save_item_in_session(item, generation, std::nullopt);
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(row(item.id));
    // The same item goes through with the current number, which shows that the number was the
    // reason for the refusal.
    ASSERT_TRUE(session.save_item_in_session(item, session.generation(), std::nullopt));
    EXPECT_TRUE(row(item.id));
}

TEST_F(ItemOperationsTest, TrashRestoreAndPurge) {
    const auto keep = login("Keep");
    const auto item = login("Bank", "https://bank.example");
    ASSERT_TRUE(session.save_item(keep));
    ASSERT_TRUE(session.save_item(item));

    common::LogCapture log;
    ASSERT_TRUE(session.delete_item(item.id));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Deleted item " + item.id.to_string()));
    EXPECT_TRUE(row(item.id)->deleted);
    EXPECT_EQ(index_ids(), std::vector{keep.id});
    // Reading by id works for a trashed item too; it is missing from the index, the lists and the
    // snapshot.
    EXPECT_EQ(session.get_item(item.id)->name.view(), "Bank");  // the trash is not consulted
    const auto trash = session.list_deleted_summaries().value();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].id, item.id);
    EXPECT_EQ(trash[0].updated_at, row(item.id)->updated_at);  // the time it was trashed
    EXPECT_EQ(session.vault_snapshot()->items.size(), 1u);

    // Restoring a live item gives the same error as an unknown id, because the lookup is for items
    // in the trash.
    EXPECT_EQ(session.restore_item(keep.id).error().kind(), CoreError::Kind::ItemNotFound);
    EXPECT_EQ(session.restore_item(common::Uuid::new_v4()).error().kind(),
              CoreError::Kind::ItemNotFound);
    ASSERT_TRUE(session.restore_item(item.id));
    EXPECT_FALSE(row(item.id)->deleted);
    // The match shows that the restored item is back in the index and can be found by its address
    // again.
    EXPECT_EQ(session.match_uri("https://bank.example/login", 5).size(), 1u);
    EXPECT_TRUE(session.list_deleted_summaries()->empty());

    // A trashed item that no longer opens stays in the trash.
    ASSERT_TRUE(session.delete_item(item.id));
    break_row(item.id);
    // The item must open before the deleted mark is cleared; otherwise the vault would gain a live
    // item that nobody can read.
    EXPECT_EQ(session.restore_item(item.id).error().kind(), CoreError::Kind::Decryption);
    EXPECT_TRUE(row(item.id)->deleted);

    // Purged for good, with its versions.
    db([&](storage::Database& d) { return d.purge_item(item.id); });
    EXPECT_FALSE(row(item.id));
    EXPECT_EQ(session.get_item(item.id).error().kind(), CoreError::Kind::ItemNotFound);
    EXPECT_TRUE(session.list_deleted_summaries()->empty());
}

TEST_F(ItemOperationsTest, SavingATrashedItemWithoutPreconditionBringsItBack) {
    const auto item = login("Bank");
    ASSERT_TRUE(session.save_item(item));
    ASSERT_TRUE(session.delete_item(item.id));
    // A save without an expected change time clears the deleted mark and returns the item to the
    // index, whereas save_item_if_unchanged refuses a trashed row.
    ASSERT_TRUE(session.save_item(stored(item.id)));
    EXPECT_FALSE(row(item.id)->deleted);
    EXPECT_EQ(index_ids(), std::vector{item.id});
}

TEST_F(ItemOperationsTest, SearchAndPageMatchingThroughTheSession) {
    auto bank = login("Northwind Bank", "https://login.northwind.example/auth");
    bank.favorite = true;
    const auto mail = login("Mail", "https://mail.other.example");
    const auto shop = login("Northwind Shop", "https://shop.northwind.example");
    // The order of saving matters: the shop is saved last, and the newest-first check below relies
    // on that.
    for (const vault::VaultItem* item :
         std::initializer_list<const vault::VaultItem*>{&bank, &mail, &shop})
        ASSERT_TRUE(session.save_item(*item));

    const auto found = session.search("northwind", 10);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, bank.id);  // favourites first
    EXPECT_EQ(session.search("northwind", 1).size(), 1u);
    EXPECT_EQ(session.list_items().size(), 3u);
    // The favourite leads in search results but not in this list, where the shop comes before the
    // bank.
    EXPECT_EQ(session.list_items().front().id, shop.id);  // newest first

    // Another host of the same registrable domain matches too.
    EXPECT_EQ(session.match_uri("https://www.northwind.example/", 10).size(), 2u);
    EXPECT_EQ(session.match_uri("https://www.northwind.example/", 1).size(), 1u);
    // A limit of zero gives an empty list; it does not mean unlimited.
    EXPECT_TRUE(session.match_uri("https://www.northwind.example/", 0).empty());

    session.lock();
    // These three calls return plain lists without an error, so a caller cannot tell a locked
    // session from one without matches.
    EXPECT_TRUE(session.search("northwind", 10).empty());
    EXPECT_TRUE(session.list_items().empty());
    EXPECT_TRUE(session.match_uri("https://www.northwind.example/", 10).empty());
}

TEST_F(ItemOperationsTest, SnapshotSkipsUnreadableRowsAndOrdersByRowTime) {
    const auto work = folder("Work");
    const auto gone = folder("Gone");
    create(work);
    create_tombstone(gone);
    auto a = login("A");
    auto b = login("B");
    auto c = login("C");
    auto broken = login("Broken");
    a.folder_id = work.id;
    const common::Timestamp same{.seconds = 1'700'000'100, .nanos = 0};
    auto row_a = testing::sealed_row(a, account.material);
    auto row_b = testing::sealed_row(b, account.material);
    // Two equal times force a tie, and `row_c` gets a time 100 seconds later, so it must come
    // first.
    row_a.updated_at = row_b.updated_at = same;
    auto row_c = testing::sealed_row(c, account.material);
    row_c.updated_at = {.seconds = 1'700'000'200, .nanos = 0};
    row_c.folder_id = work.id;  // a folder the sealed item does not name is not shown
    put(row_a);
    put(row_b);
    put(row_c);
    put(broken);
    break_row(broken.id);

    const auto in_db_order = db([](storage::Database& d) { return d.list_items(); });
    std::vector<common::Uuid> expected_ties;
    // The order of tied rows is taken from the database instead of being assumed, so the test asks
    // just that the snapshot keeps it.
    for (const auto& r : in_db_order)
        if (r.updated_at == same) expected_ties.push_back(r.id);

    common::LogCapture log;
    const auto snapshot = session.vault_snapshot().value();
    EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                             "Item " + broken.id.to_string() +
                                 " cannot be decrypted for vault snapshot (ciphertext preserved): "
                                 "Decryption failed"));
    ASSERT_EQ(snapshot.items.size(), 3u);
    EXPECT_EQ(snapshot.items[0].id, c.id);
    EXPECT_EQ(snapshot.items[0].folder_id, std::nullopt);
    EXPECT_EQ((std::vector{snapshot.items[1].id, snapshot.items[2].id}), expected_ties);
    // Either of the tied items may come first, so `a` is looked up by its id.
    const auto& shown_a = snapshot.items[1].id == a.id ? snapshot.items[1] : snapshot.items[2];
    EXPECT_EQ(shown_a.folder_id, work.id);
    // The tombstone "Gone" is left out of the folders.
    ASSERT_EQ(snapshot.folders.size(), 1u);
    EXPECT_EQ(snapshot.folders[0].id, work.id);
    EXPECT_TRUE(row(broken.id));  // skipped, not removed

    // The same row in the trash is skipped with the trash's own line.
    ASSERT_TRUE(session.delete_item(broken.id));
    // Clears the snapshot's warning about the same item, so that the next check can be met by the
    // trash's line alone.
    log.clear();
    EXPECT_TRUE(session.list_deleted_summaries()->empty());
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "Trash item " + broken.id.to_string() +
                                                         " 解密失败（已跳过）: Decryption failed"));
}

// The snapshot is taken from the index while it stands for the rows, and from the
// opened rows otherwise; either way it is what opening every row gives.
TEST_F(ItemOperationsTest, TheSnapshotIsWhatOpeningTheRowsGivesWhereverItIsTakenFrom) {
    int from_index = 0;
    // The hook is the one way to see where a snapshot came from, since both sources must give
    // equal results.
    session.set_test_hook([&](TestPoint point) {
        if (point == TestPoint::SnapshotFromIndex) ++from_index;
    });
    // Opens the rows as the reference, then takes the snapshot and compares content and order. The
    // flag states whether the index was expected to answer; a right result from the wrong source
    // fails too.
    const auto expect_opened = [&](std::string_view step, bool served_from_index) {
        std::vector<vault::VaultItemSummary> opened;
        const auto items = session.read_decrypted_items(false).value();
        for (const auto& item : items) opened.push_back(vault::VaultItemSummary::from(item));
        // The counter keeps growing over the steps, so its value just before the snapshot is what
        // counts.
        const int before = from_index;
        const auto snapshot = session.vault_snapshot().value();
        EXPECT_EQ(snapshot.items, opened) << step;
        EXPECT_EQ(from_index > before, served_from_index) << step;
        const auto folders = db([](storage::Database& d) { return d.list_folders(); });
        EXPECT_EQ(snapshot.folders.size(), folders.size()) << step;
    };
    const auto work = folder("Work");
    create(work);
    auto a = login("A");
    auto b = login("B");
    b.folder_id = work.id;
    b.favorite = true;
    b.tags = {"家庭", "work"};
    ASSERT_TRUE(session.save_item(a));
    ASSERT_TRUE(session.save_item(b));
    // The folder was created directly in the database, so the index cannot vouch for it. The first
    // snapshot opens the rows and renews the index, and the second is served from there.
    expect_opened("a folder made past the index", false);
    expect_opened("the index renewed by the snapshot", true);

    auto ghost = login("In a folder never known");
    // No folder with this id exists. The index must show such an item just as opening its row
    // would, without giving up its claim to stand for the rows.
    ghost.folder_id = common::Uuid::new_v4();
    ASSERT_TRUE(session.save_item(ghost));
    a.name = common::SecretString("A, renamed");
    ASSERT_TRUE(session.save_item(a));
    expect_opened("saves keep the index", true);

    db([&](storage::Database& d) { return d.delete_folder(work.id); });
    expect_opened("a folder deleted past the index", false);
    expect_opened("after the folder went", true);

    // Two rows of one time: the later row first, as the list gives them.
    auto c = login("C");
    auto d = login("D");
    auto row_c = testing::sealed_row(c, account.material);
    auto row_d = testing::sealed_row(d, account.material);
    row_c.updated_at = row_d.updated_at = {.seconds = 1'900'000'000, .nanos = 0};
    // Unlike the folder created past the index above, rows added through this helper leave the
    // index able to answer, as the next step expects.
    put(row_c);
    put(row_d);
    expect_opened("rows of one time", true);
    ASSERT_TRUE(session.save_item(session.get_item(c.id).value()));
    expect_opened("a tie undone by a save", true);

    ASSERT_TRUE(session.delete_item(a.id));
    expect_opened("a deletion", true);
    break_row(b.id);
    // An unreadable row keeps the index from standing for the rows. A snapshot does not cure that,
    // so the second attempt opens the rows again.
    expect_opened("a row that no longer opens", false);
    expect_opened("while it stays unreadable", false);
}

TEST_F(ItemOperationsTest, LockWhileListsAreOpenedFailsThemInsteadOfReturningPart) {
    ASSERT_TRUE(session.save_item(login("A")));
    const auto trashed = login("T");
    ASSERT_TRUE(session.save_item(trashed));
    ASSERT_TRUE(session.delete_item(trashed.id));
    // Fires after the rows were opened but before the lists are returned. As the session is
    // unlocked again at once, the calls have to notice that it is a different session, not merely
    // check that it is unlocked.
    session.set_test_hook([&](TestPoint point) {
        if (point == TestPoint::SnapshotRowsOpened || point == TestPoint::TrashRowsOpened) {
            session.lock();
            unlock();  // a new session: what was read belongs to the old one
        }
    });
    EXPECT_EQ(session.vault_snapshot().error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_EQ(session.list_deleted_summaries().error().kind(), CoreError::Kind::NotUnlocked);
}

TEST_F(ItemOperationsTest, InspectionItemsAreAllOrNothing) {
    const auto a = login("A");
    const auto b = login("B");
    ASSERT_TRUE(session.save_item(a));
    ASSERT_TRUE(session.save_item(b));
    // An unreadable item in the trash is not read.
    const auto trashed = login("T");
    ASSERT_TRUE(session.save_item(trashed));
    ASSERT_TRUE(session.delete_item(trashed.id));
    break_row(trashed.id);
    // Two of the three rows: the trashed one is left out before it is opened, or its broken data
    // would fail the call.
    EXPECT_EQ(session.get_inspection_items()->size(), 2u);
    EXPECT_EQ(session.get_export_items()->size(), 2u);

    break_row(b.id);
    // A snapshot skips an unreadable item with a warning, but here a partial list would pass for a
    // complete one, so the call fails as a whole.
    EXPECT_EQ(session.get_inspection_items().error().message(),
              "Operation stopped: an item could not be decrypted. The vault was not modified.");
    EXPECT_FALSE(session.get_export_items());

    // A database without the key installed is not unlocked.
    session.set_db(testing::create_database(db_path, key, session.clock()));
    EXPECT_EQ(session.get_inspection_items().error().kind(), CoreError::Kind::NotUnlocked);
}

TEST_F(ItemOperationsTest, LockedSessionRefusesEveryDatabaseOperation) {
    const auto item = login("Bank");
    ASSERT_TRUE(session.save_item(item));
    session.lock();
    const auto id = item.id;
    // The calls run while the table is being built, after the lock. Those that return a value go
    // through outcome() to fit the common type; the others already have it.
    const std::vector<std::pair<const char*, CoreResult<void>>> results = {
        {"get_item", outcome(session.get_item(id))},
        {"vault_snapshot", outcome(session.vault_snapshot())},
        {"list_deleted_summaries", outcome(session.list_deleted_summaries())},
        {"save_item", session.save_item(item)},
        {"delete_item", session.delete_item(id)},
        {"restore_item", session.restore_item(id)},
        {"get_inspection_items", outcome(session.get_inspection_items())},
    };
    for (const auto& [what, result] : results) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(result);
        // The exact text is compared, so a call that got as far as the database and failed there
        // for another reason would not pass.
        EXPECT_EQ(result.error().message(), "Not unlocked");
    }
}

}  // namespace item_operations_test
}  // namespace
}  // namespace corvane::core::session
