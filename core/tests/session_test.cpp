/*
 * Drives a SessionHandle over a database file in a temporary directory and checks what it gives
 * out while it is locked, holds only a database, or is unlocked. The usual path is to write sealed
 * rows through a separate connection, give the session its key material and a fresh connection,
 * unlock, and then look at the index, the quarantine list, the payload calls and the captured log.
 * That order matters: without a database the unlock fails, and without key material the rows with
 * item keys are set aside. A generation counter runs through the cases: installing a database,
 * unlocking and locking each advance it by one, and work begun under an older number ends in
 * NotUnlocked.
 */
#include "core/session/session_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "core/tests/vault_fixture.hpp"
#include "storage/folders.hpp"

namespace corvane::core::session {
namespace {
namespace session_test {

using testing::TempDir;
using testing::TestAccount;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { db_path = dir.path() / "vault.db"; }

    // Called several times in one test on the same path and key, so a later connection has to see
    // the rows an earlier one wrote.
    storage::Database open_db() { return testing::create_database(db_path, key, session.clock()); }

    // Writes rows for `items` and installs a fresh connection in the session.
    void install(const std::vector<vault::VaultItem>& items, bool with_material = true) {
        {
            // The writing connection ends with this scope, before the session gets its own
            // connection to the same file.
            auto db = open_db();
            for (const auto& item : items)
                testing::put_row(db, testing::sealed_row(item, account.material));
        }
        // Skipping this step leaves a session with a database but no key material, the state in
        // which rows that carry item keys cannot be opened.
        if (with_material) session.set_v1_keys(account.material);
        session.set_db(open_db());
    }

    std::size_t index_size() const {
        // Counts entries of the in-memory index, not rows of the database, so quarantined rows and
        // rows written behind the session's back are not in the number.
        return session.with_index([](const vault::SearchIndex& index) { return index.size(); });
    }

    TempDir dir;
    std::filesystem::path db_path;
    crypto::DatabaseKey key = testing::raw_key(7);
    TestAccount account;
    // Declared last and therefore destroyed first, so the session lets go of its database while
    // `dir` still exists.
    SessionHandle session{std::make_shared<common::SystemClock>()};
};

TEST_F(SessionTest, NewSessionIsLockedAndRefusesTheDatabase) {
    EXPECT_EQ(session.generation(), 0u);
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_FALSE(session.get_v1_keys());
    EXPECT_EQ(session.get_symmetric_key_bytes().error().message(), "Not unlocked");
    // The error alone would not show that the callback was held back; the flag proves that with_db
    // refuses before it calls anything.
    bool ran = false;
    auto result = session.with_db([&](storage::Database&) -> CoreResult<int> {
        ran = true;
        return 1;
    });
    EXPECT_EQ(result.error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(ran);
    const auto snapshot = session.session_snapshot();
    EXPECT_EQ(snapshot.generation, 0u);
    EXPECT_FALSE(snapshot.unlocked);
}

TEST_F(SessionTest, UnlockOpensEveryRowAndInstallsKeyWithIndex) {
    auto favourite = testing::login("Bank");
    auto plain = testing::login("Mail", "https://mail.example.org");
    // The sealed item decides folder and favourite, whatever the row's columns say
    // (they may have come from a service); the row's change time is shown.
    const auto folder = common::Uuid::new_v4();
    favourite.favorite = true;
    favourite.folder_id = folder;
    auto row = testing::sealed_row(favourite, account.material);
    // The columns are changed after sealing and contradict the sealed items in both directions:
    // Bank loses its flag here, while Mail gains a flag and a folder it does not have inside.
    row.favorite = false;
    row.updated_at = {.seconds = 1'700'000'000, .nanos = 5};
    auto plain_row = testing::sealed_row(plain, account.material);
    plain_row.folder_id = folder;
    plain_row.favorite = true;
    {
        auto db = open_db();
        testing::put_row(db, row);
        testing::put_row(db, plain_row);
        // The folder really exists, so when Mail later shows no folder, the reason is its sealed
        // item and not a folder that could not be found.
        ASSERT_TRUE(db.create_folder({.id = folder,
                                      .name = "Money",
                                      .parent_id = {},
                                      .created_at = session.clock()->now()}));
    }
    session.set_v1_keys(account.material);
    session.set_db(open_db());
    // The counter went from 0 to 1 by installing the database; handing over key material did not
    // move it. A database alone does not unlock the session.
    EXPECT_EQ(session.session_snapshot().generation, 1u);
    EXPECT_FALSE(session.session_snapshot().unlocked);

    common::LogCapture log;
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Unlocked with 2 items"));
    EXPECT_TRUE(log.contains_substring("[perf] DB list_items (2 records): "));
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(session.session_snapshot().generation, 2u);
    EXPECT_TRUE(session.session_snapshot().unlocked);
    EXPECT_EQ(session.get_symmetric_key_bytes().value(), account.symmetric_key);
    EXPECT_TRUE(session.quarantined_items().empty());

    session.with_index([&](const vault::SearchIndex& index) {
        const auto entries = index.entries();
        ASSERT_EQ(entries.size(), 2u);
        // The two entries are told apart by id, so this test does not depend on the order of the
        // index.
        const bool bank_first = entries[0]->summary.id == favourite.id;
        const auto& bank = bank_first ? *entries[0] : *entries[1];
        const auto& mail = bank_first ? *entries[1] : *entries[0];
        EXPECT_TRUE(bank.summary.favorite);
        EXPECT_EQ(bank.summary.folder_id, folder);
        EXPECT_EQ(bank.summary.updated_at, row.updated_at);
        EXPECT_FALSE(mail.summary.favorite);
        EXPECT_EQ(mail.summary.folder_id, std::nullopt);
    });
    // With `true` one unreadable row would turn the whole read into an error, so taking the value
    // also checks that both rows opened.
    const auto items = session.read_decrypted_items(true).value();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        if (item.id == favourite.id) {
            EXPECT_TRUE(item.favorite);
        }
    }
}

TEST_F(SessionTest, EmptyVaultUnlocksWithEmptyIndex) {
    install({});
    common::LogCapture log;
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Unlocked with 0 items"));
    EXPECT_EQ(index_size(), 0u);
}

TEST_F(SessionTest, UnreadableAndSwappedRowsAreSetAsideAndKept) {
    const auto good = testing::login("Good");
    const auto other = testing::login("Other");
    auto no_key = testing::sealed_row(testing::login("No key"), account.material);
    // Four kinds of unreadable row follow. This one has no item key at all.
    no_key.enc_item_key.reset();
    auto wrong_key = testing::sealed_row(testing::login("Wrong key"), account.material);
    // This key is validly wrapped, but it belongs to a different sealing, so it unwraps and then
    // fails on the data.
    wrong_key.enc_item_key =
        testing::sealed_row(testing::login("x"), account.material).enc_item_key;
    // Well sealed, but not an item.
    const auto item_key = crypto::ItemKey::generate().value();
    storage::VaultItemRecord not_json =
        testing::sealed_row(testing::login("Not JSON"), account.material);
    const std::string text = "{\"id\": 5}";
    // The payload opens under its key and is valid JSON, but the id is a number. It therefore gets
    // past decryption and fails only when it is turned into an item, which has its own log
    // message.
    not_json.data =
        item_key.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .value();
    not_json.enc_item_key = item_key.wrap(account.material.vault_key).value();
    // Another item's sealed data and key copied into a row of its own.
    auto swapped = testing::sealed_row(other, account.material);
    // Data and key still belong together and open. Only the id sealed inside, which differs from
    // the id of the row, gives the copy away.
    swapped.id = common::Uuid::new_v4();
    {
        auto db = open_db();
        for (const auto& row :
             {testing::sealed_row(good, account.material),
              testing::sealed_row(other, account.material), no_key, wrong_key, not_json, swapped}) {
            testing::put_row(db, row);
        }
    }
    session.set_v1_keys(account.material);
    session.set_db(open_db());

    common::LogCapture log;
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    // Six rows were written and four are set aside, which leaves "Good" and "Other".
    EXPECT_EQ(index_size(), 2u);
    auto quarantined = session.quarantined_items();
    std::sort(quarantined.begin(), quarantined.end());
    std::vector<common::Uuid> expected = {no_key.id, wrong_key.id, not_json.id, swapped.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(quarantined, expected);
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "Item " + no_key.id.to_string() +
                                                         " 解密失败（已隔离）: Decryption failed"));
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "Item " + wrong_key.id.to_string() +
                                                         " 解密失败（已隔离）: Decryption failed"));
    EXPECT_TRUE(log.contains_substring("Item " + not_json.id.to_string() +
                                       " 反序列化失败（schema 不兼容?，已隔离）: "));
    EXPECT_TRUE(log.contains_substring("Item " + swapped.id.to_string() + " 解密失败（已隔离）: "));
    EXPECT_TRUE(
        log.contains(common::LogLevel::Warn, "4 个条目无法读取，已隔离（密文保留在 DB，未删除）"));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Unlocked with 2 items"));

    // Nothing was rewritten or deleted.
    session.lock();
    // The lock has dropped the session's connection, so this one reads the stored rows directly,
    // without the session's filtering.
    auto db = open_db();
    EXPECT_EQ(db.list_items().value().size(), 6u);
    EXPECT_EQ(db.get_item(swapped.id).value()->data, swapped.data);

    // A read without `strict` skips them; with it, the first one stops the read.
    session.set_v1_keys(account.material);
    // Locking also wiped the key material, hence the new handover before this line. The reads
    // below need the material and a database but no unlock, since they do not use the index.
    session.set_db(std::move(db));
    EXPECT_EQ(session.read_decrypted_items(false).value().size(), 2u);
    const auto strict = session.read_decrypted_items(true);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().message().starts_with("Operation stopped: an item could not be"));
}

TEST_F(SessionTest, UnknownKindNameIsNotQuotedInTheLog) {
    auto item = testing::login("Secretive");
    auto row = testing::sealed_row(item, account.material);
    std::string json(vault::serialize(item).view());
    const auto kind = json.find("\"login\"");
    ASSERT_NE(kind, std::string::npos);
    // The 7 characters are the word login with both quotes, so a whole JSON string is exchanged
    // and the text still parses. Reading then fails on the unknown kind and not on the syntax.
    json.replace(kind, 7, "\"hunter2-secret\"");
    const auto item_key = crypto::ItemKey::generate().value();
    row.data =
        item_key.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
            .value();
    row.enc_item_key = item_key.wrap(account.material.vault_key).value();
    {
        auto db = open_db();
        testing::put_row(db, row);
    }
    session.set_v1_keys(account.material);
    session.set_db(open_db());
    common::LogCapture log;
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    EXPECT_EQ(session.quarantined_items().size(), 1u);
    EXPECT_TRUE(log.contains_substring("unknown variant, expected one of"));
    // The kind comes out of decrypted content. The log may list the names that were expected, but
    // quoting the one it found would copy vault content into the log.
    EXPECT_FALSE(log.contains_substring("hunter2"));
}

TEST_F(SessionTest, WithoutKeyMaterialRowsWithItemKeysAreNotUnlocked) {
    const auto item = testing::login("Bank");
    install({item}, /*with_material=*/false);
    common::LogCapture log;
    // The unlock succeeds even though no row can be opened. The reason logged is "Not unlocked"
    // and not "Decryption failed", which tells a missing key from a wrong one.
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(index_size(), 0u);
    EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                             "Item " + item.id.to_string() + " 解密失败（已隔离）: Not unlocked"));
}

TEST_F(SessionTest, UnlockWithoutDatabaseFails) {
    EXPECT_EQ(session.unlock_with_session(account.opened()).error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(session.is_unlocked());
    // A failed unlock changes nothing, so the counter must not move either; otherwise holders of
    // the current number would be refused for no reason.
    EXPECT_EQ(session.generation(), 0u);
}

TEST_F(SessionTest, LockWipesEverythingAndAdvancesTheGeneration) {
    install({testing::login("Bank")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    // Installing the database made the counter 1 and unlocking made it 2, so it is 3 after the
    // first lock and 4 after the second.
    const auto before = session.generation();
    common::LogCapture log;
    session.lock();
    EXPECT_EQ(session.generation(), before + 1);
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Locked"));
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_FALSE(session.get_v1_keys());
    EXPECT_EQ(index_size(), 0u);
    EXPECT_EQ(
        session.with_db([](storage::Database&) -> CoreResult<void> { return {}; }).error().kind(),
        CoreError::Kind::NotUnlocked);
    // Without key material the export succeeds with an empty value. Material without a symmetric
    // key is an error instead, as KeyMaterialWithoutSymmetricKeyIsNotExported shows.
    EXPECT_FALSE(session.export_encrypted_v1_key_material().value());

    // Locking a locked session still counts and logs.
    log.clear();
    session.lock();
    EXPECT_EQ(session.generation(), before + 2);
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Locked"));
}

TEST_F(SessionTest, LockIfGenerationLocksOnlyTheSessionItSaw) {
    install({testing::login("Bank")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    const auto seen = session.generation();
    common::LogCapture log;
    // `seen` is 2 here, so 1 stands for a caller that last looked before the unlock. Its request
    // must leave key, index, material and counter as they are.
    EXPECT_FALSE(session.lock_if_generation(seen - 1));
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(index_size(), 1u);
    EXPECT_TRUE(session.get_v1_keys());
    EXPECT_EQ(session.generation(), seen);

    EXPECT_TRUE(session.lock_if_generation(seen));
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_EQ(index_size(), 0u);
    EXPECT_FALSE(session.get_v1_keys());
    EXPECT_EQ(session.generation(), seen + 1);
    // Unlike lock(), this call does not write the "Locked" line, even when it did lock the
    // session.
    EXPECT_FALSE(log.contains(common::LogLevel::Info, "Locked"));
}

TEST_F(SessionTest, WithDbInSessionRunsOnlyInItsSessionAndHoldsOffALock) {
    std::atomic<int> runs{0};
    // Returns the new count, so the value 1 further down shows both that the step ran and that the
    // refused calls before it did not run it.
    const auto step = [&](storage::Database&) -> CoreResult<int> { return ++runs; };
    // No database, then a database without the key, then the unlocked session.
    EXPECT_EQ(session.with_db_in_session(0, step).error().kind(), CoreError::Kind::NotUnlocked);
    install({testing::login("Bank")});
    // The generation passed is the current one, so the refusal is due to the missing key alone.
    // With with_db_in_session a matching number is not enough.
    EXPECT_EQ(session.with_db_in_session(session.generation(), step).error().kind(),
              CoreError::Kind::NotUnlocked);
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    const auto current = session.generation();
    EXPECT_EQ(session.with_db_in_session(current - 1, step).error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_EQ(session.with_db_in_session(current, step).value(), 1);
    EXPECT_EQ(runs.load(), 1);

    // A lock that comes while the step runs waits for it to end.
    std::promise<void> entered;
    // The two promises fix the order: `entered` tells the main thread that the step is running,
    // and only then is the locking thread started; `finish` lets the step end.
    std::promise<void> finish;
    std::atomic<bool> locked{false};
    std::thread writer([&] {
        const auto wrote = session.with_db_in_session(current, [&](storage::Database&) {
            entered.set_value();
            finish.get_future().wait();
            // Read while the step still holds the database. If lock() did not wait for the step,
            // the flag could already be true here.
            return CoreResult<bool>(locked.load());
        });
        EXPECT_FALSE(wrote.value());  // the lock had not happened while it ran
    });
    entered.get_future().wait();
    std::thread locker([&] {
        session.lock();
        locked = true;
    });
    finish.set_value();
    writer.join();
    locker.join();
    EXPECT_TRUE(locked.load());
    // The lock advanced the counter, so `current` is now stale and the step is refused without
    // being run, which keeps the count at 1.
    EXPECT_EQ(session.with_db_in_session(current, step).error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(SessionTest, SetDbKeepsKeyMaterialAndDropsKeyAndIndex) {
    install({testing::login("Bank")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    const auto before = session.generation();
    session.set_db(open_db());
    const auto snapshot = session.session_snapshot();
    EXPECT_EQ(snapshot.generation, before + 1);
    EXPECT_FALSE(snapshot.unlocked);
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_EQ(index_size(), 0u);
    // Key material outlives a change of database, so the next unlock does not need it to be handed
    // over again. The symmetric key and the index do not outlive it.
    EXPECT_EQ(session.get_v1_keys(), account.material);
    // with_db asks only for a database and works here although the session is locked;
    // with_db_in_session would refuse in this state.
    EXPECT_TRUE(session.with_db([](storage::Database& db) { return db.list_items(); }));
}

TEST_F(SessionTest, LockDuringUnlockLeavesTheSessionLocked) {
    install({testing::login("Bank"), testing::login("Mail")});
    // The hook runs inside the unlock, after the rows are decrypted and before they are installed.
    // It can call lock() only because the unlock does not hold the database mutex at that point;
    // otherwise debug builds would abort with "taken twice".
    session.set_test_hook([&](TestPoint point) {
        if (point == TestPoint::UnlockRowsDecrypted) session.lock();
    });
    // The unlock has to notice that the session moved on and throw its decrypted rows away.
    // Installing them would undo the lock.
    EXPECT_EQ(session.unlock_with_session(account.opened()).error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_FALSE(session.session_snapshot().unlocked);
    EXPECT_EQ(index_size(), 0u);
    EXPECT_TRUE(session.quarantined_items().empty());
}

TEST_F(SessionTest, SecondUnlockDuringUnlockWins) {
    install({testing::login("Bank")});
    bool inner = false;
    session.set_test_hook([&](TestPoint point) {
        if (point != TestPoint::UnlockRowsDecrypted || inner) return;
        // Set before the nested call, because that unlock reaches the same point and fires the
        // hook again; without the flag this would recurse without end.
        inner = true;
        ASSERT_TRUE(session.unlock_with_session(account.opened()));
    });
    // The outer unlock finds a newer generation and gives up. The nested one has already installed
    // its key and index, and these must survive.
    EXPECT_EQ(session.unlock_with_session(account.opened()).error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(index_size(), 1u);
}

TEST_F(SessionTest, RebuildReadsNewRowsButNeverOutlivesALock) {
    install({testing::login("Bank")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    const auto added = testing::login("Added");
    // Writing through with_db does not touch the index, so the new row stays unseen until the
    // rebuild.
    ASSERT_TRUE(session.with_db([&](storage::Database& db) {
        return db.upsert_item(testing::sealed_row(added, account.material));
    }));
    const auto generation = session.generation();
    common::LogCapture log;
    ASSERT_TRUE(session.rebuild_search_index());
    EXPECT_EQ(index_size(), 2u);
    // A rebuild refreshes the index within the same session, so numbers handed out before it stay
    // valid.
    EXPECT_EQ(session.generation(), generation);
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Rebuilt search index with 2 items"));

    session.set_test_hook([&](TestPoint point) {
        if (point == TestPoint::RebuildRowsRead) session.lock();
    });
    EXPECT_EQ(session.rebuild_search_index().error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_EQ(index_size(), 0u);
    EXPECT_FALSE(session.is_unlocked());
}

TEST_F(SessionTest, RebuildAfterNewDatabaseDropsItsResult) {
    install({testing::login("Bank")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    session.set_test_hook([&](TestPoint point) {
        // The replacement holds the same rows, yet the rebuild must not install its result: it was
        // read from the previous connection, and set_db has left the session without a key or an
        // index.
        if (point == TestPoint::RebuildRowsRead) session.set_db(open_db());
    });
    EXPECT_EQ(session.rebuild_search_index().error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_EQ(index_size(), 0u);
}

TEST_F(SessionTest, ReindexBringsOnlyTheNamedItemsUpToDate) {
    const auto kept = testing::login("Bank");
    auto changed = testing::login("Mail");
    const auto trashed = testing::login("Shop");
    const auto gone = testing::login("Old");
    install({kept, changed, trashed, gone});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));

    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& summary : session.list_items()) out.emplace_back(summary.name.view());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Has the same id as `kept`. The row is written but its id is left out of the call below, so
    // the index must go on showing the old name.
    auto renamed_kept = kept;
    renamed_kept.name = common::SecretString("Bank renamed unseen");
    changed.name = common::SecretString("Mail renamed");
    const auto added = testing::login("New");
    const auto broken_item = testing::login("Broken");
    auto broken = testing::sealed_row(broken_item, account.material);
    broken.enc_item_key.reset();
    auto trashed_row = testing::sealed_row(trashed, account.material);
    trashed_row.deleted = true;
    ASSERT_TRUE(
        session.with_db([&](storage::Database& db) -> std::expected<void, storage::StorageError> {
            for (const auto& row : {testing::sealed_row(renamed_kept, account.material),
                                    testing::sealed_row(changed, account.material), trashed_row,
                                    testing::sealed_row(added, account.material), broken}) {
                if (auto written = db.upsert_item(row); !written) return written;
            }
            // This row is removed outright, while the trashed one stays with its deleted flag set.
            // Both must leave the index.
            return db.execute_batch("DELETE FROM vault_items WHERE id = '" + gone.id.to_string() +
                                    "'");
        }));

    common::LogCapture log;
    // Each id takes a different path: one is replaced, one is trashed, one has no row any more,
    // one is new and one cannot be opened.
    const std::vector<common::Uuid> ids = {changed.id, trashed.id, gone.id, added.id, broken.id};
    ASSERT_TRUE(session.reindex_items(ids));
    // The row of "Bank" changed too, but it was not named.
    EXPECT_EQ(names(), (std::vector<std::string>{"Bank", "Mail renamed", "New"}));
    EXPECT_EQ(session.quarantined_items(), std::vector<common::Uuid>{broken.id});
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "Item " + broken.id.to_string() +
                                                         " 解密失败（已跳过）: Decryption failed"));
    // Exactly one hit, so the renamed entry has taken the place of the old one and does not stand
    // beside it.
    EXPECT_EQ(session.search("mail", 10).size(), 1u);

    // Once readable, the set-aside row joins the index and leaves the quarantine.
    ASSERT_TRUE(session.with_db([&](storage::Database& db) {
        return db.upsert_item(testing::sealed_row(broken_item, account.material));
    }));
    ASSERT_TRUE(session.reindex_items(std::vector<common::Uuid>{broken.id}));
    EXPECT_TRUE(session.quarantined_items().empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"Bank", "Broken", "Mail renamed", "New"}));

    session.lock();
    EXPECT_EQ(session.reindex_items(ids).error().kind(), CoreError::Kind::NotUnlocked);
}

TEST_F(SessionTest, KeyMaterialRoundTripsThroughItsSealedRecord) {
    install({});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    const auto blob = session.export_encrypted_v1_key_material().value();
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), kV1KeyMaterialSize + crypto::aead::kOverhead);

    // The second session has no database and is locked. The restore needs nothing but the key
    // passed to it, and it must not keep that key.
    SessionHandle other(session.clock());
    ASSERT_TRUE(other.restore_encrypted_v1_key_material(account.opened(), *blob));
    EXPECT_EQ(other.get_v1_keys(), account.material);
    EXPECT_EQ(other.get_v1_keys()->key_generation, 1);
    EXPECT_FALSE(other.is_unlocked());  // the given key is not installed
}

TEST_F(SessionTest, KeyMaterialWithoutSymmetricKeyIsNotExported) {
    session.set_v1_keys(account.material);
    EXPECT_EQ(session.export_encrypted_v1_key_material().error().kind(),
              CoreError::Kind::NotUnlocked);
}

TEST_F(SessionTest, RestoreRefusesBadRecordsAndKeepsThePreviousMaterial) {
    const auto seal = [&](const common::SecretBytes& plaintext) {
        // Sealing with the account's real key gets the altered records past decryption, so they
        // fail in the checks on their content. Only the last case, a good record with a wrong key,
        // fails earlier.
        return crypto::aead::encrypt(account.symmetric_key, plaintext.span()).value();
    };
    const auto record = encode_v1_key_material(account.material);
    common::SecretBytes short_record(record.span().first(163));
    common::SecretBytes generation_zero = record;
    // The first four bytes hold the key generation. Zeros give 0 and, further down, four times
    // 0xFF gives -1 as a signed 32-bit number. Both are refused, whereas 1 is valid in the round
    // trip.
    for (std::size_t i = 0; i < 4; ++i) generation_zero[i] = 0;
    common::SecretBytes negative = record;
    for (std::size_t i = 0; i < 4; ++i) negative[i] = 0xFF;
    common::SecretBytes mismatched = record;
    // One flipped bit leaves length and generation valid, so the only thing wrong is that the
    // public key no longer fits its private key.
    mismatched[100] ^= 1;  // the Ed25519 public key

    struct Case {
        crypto::SealedBlob blob;
        crypto::SymmetricKey key;
        std::string message;
    };
    const crypto::SymmetricKey wrong = crypto::SymmetricKey::generate().value();
    const std::vector<Case> cases = {
        {seal(short_record), account.symmetric_key, "invalid local v1 key material length: 163"},
        {seal(generation_zero), account.symmetric_key, "invalid local v1 key generation"},
        {seal(negative), account.symmetric_key, "invalid local v1 key generation"},
        {seal(mismatched), account.symmetric_key, "local v1 share keypairs do not match"},
        {seal(record), wrong, "Decryption failed"},
    };
    TestAccount previous;
    session.set_v1_keys(previous.material);
    for (const auto& c : cases) {
        const auto restored =
            session.restore_encrypted_v1_key_material(crypto::UnlockedSession(c.key), c.blob);
        ASSERT_FALSE(restored) << c.message;
        EXPECT_EQ(restored.error().message(), c.message);
        // Checked after each case: a restore must decode and verify the whole record before it
        // replaces what the session holds.
        EXPECT_EQ(session.get_v1_keys(), previous.material);
    }
}

TEST_F(SessionTest, ItemPayloadsSealUnderTheirItemKeys) {
    install({});
    const std::string text = "{\"plain\":true}";
    const std::span plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // Before unlock: no symmetric key, so nothing is sealed.
    EXPECT_EQ(session.encrypt_item_payload(std::nullopt, plaintext).error().kind(),
              CoreError::Kind::NotUnlocked);
    ASSERT_TRUE(session.unlock_with_session(account.opened()));

    const auto first = session.encrypt_item_payload(std::nullopt, plaintext).value();
    // Without an item key each call makes a fresh one, so sealing the same text twice gives two
    // different wrapped keys.
    const auto second = session.encrypt_item_payload(std::nullopt, plaintext).value();
    EXPECT_NE(first.enc_item_key, second.enc_item_key);
    // Given a wrapped key, the call seals under it and hands it back unchanged. An edited item
    // thus keeps its key, which automatic merging of two versions depends on.
    const auto again = session.encrypt_item_payload(first.enc_item_key, plaintext).value();
    EXPECT_EQ(again.enc_item_key, first.enc_item_key);
    const auto opened = session.decrypt_item_payload(again.enc_item_key, again.data).value();
    EXPECT_EQ(std::string(opened.span().begin(), opened.span().end()), text);

    EXPECT_EQ(session.decrypt_item_payload(std::nullopt, again.data).error().message(),
              "Decryption failed");
    EXPECT_EQ(session.decrypt_item_payload(second.enc_item_key, again.data).error().message(),
              "Decryption failed");
    session.lock();
    EXPECT_EQ(session.decrypt_item_payload(again.enc_item_key, again.data).error().kind(),
              CoreError::Kind::NotUnlocked);
}

TEST_F(SessionTest, UnlockAtDefaultCostsChecksThePassword) {
    crypto::KdfParams defaults;
    const auto master = crypto::derive_master_key_with_params(
                            account.password, account.secret_key.bytes(), account.email, defaults)
                            .value();
    // The account's symmetric key is sealed under a master key derived from password, secret key
    // and email, so unlock() has to derive the same master key before it can open it.
    const auto sealed = account.symmetric_key.encrypt_with(master).value();
    install({testing::login("Bank")});
    // A wrong password gives another master key and is noticed only because the sealed key does
    // not open. The attempt leaves the database in place, so the next one can go ahead.
    EXPECT_EQ(session.unlock("wrong", account.secret_key, account.email, sealed).error().message(),
              "Decryption failed");
    EXPECT_FALSE(session.is_unlocked());
    common::LogCapture log;
    ASSERT_TRUE(session.unlock(account.password, account.secret_key, account.email, sealed));
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(index_size(), 1u);
    EXPECT_TRUE(log.contains_substring("[perf] Argon2id KDF + decrypt symmetric key: "));
}

TEST_F(SessionTest, ManyRowsComeInTheOrderOfTheRowList) {
    // More rows than one batch, with runs of equal times: the index must keep the
    // order Database::list_items gives, ties included.
    std::vector<vault::VaultItem> items;
    for (int i = 0; i < 700; ++i) {
        auto item = testing::login("Item " + std::to_string(i));
        // The seconds repeat after 97 items: item 0 gets offset 0, item 1 gets 62, item 2 gets 27,
        // and item 97 gets 0 again. With the two values for nanos, items 0 and 291 have exactly
        // the same time.
        item.updated_at = {.seconds = 1'600'000'000 + (i * 7919) % 97,
                           .nanos = i % 3 == 0 ? 0u : 5u};
        items.push_back(std::move(item));
    }
    install(items);
    const auto listed =
        session.with_db([](storage::Database& db) { return db.list_items(); }).value();
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    session.with_index([&](const vault::SearchIndex& index) {
        const auto entries = index.entries();
        ASSERT_EQ(entries.size(), listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(entries[i]->summary.id, listed[i].id) << i;
        }
    });
    const auto read = session.read_decrypted_items(true).value();
    ASSERT_EQ(read.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(read[i].id, listed[i].id) << i;
}

TEST_F(SessionTest, OperationsFromManyThreadsStayConsistent) {
    install({testing::login("Bank"), testing::login("Mail")});
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto snapshot = session.session_snapshot();
                auto rows = session.with_db([](storage::Database& db) { return db.list_items(); });
                // A lock may fall between the snapshot and the read, so a failed read is no error
                // here. A read that does succeed must see both rows.
                if (snapshot.unlocked && rows) {
                    EXPECT_EQ(rows->size(), 2u);
                }
                (void)session.with_index(
                    [](const vault::SearchIndex& index) { return index.search("b", 10); });
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            session.set_v1_keys(account.material);
            session.set_db(open_db());
            (void)session.unlock_with_session(account.opened());
            // Each round ends locked, so the state after the last round is known whatever the
            // readers were doing.
            session.lock();
        }
    });
    // Destroying a jthread joins it, so the checks below run after the last operation of all five
    // threads.
    threads.clear();
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_EQ(index_size(), 0u);
}

#ifndef NDEBUG
TEST_F(SessionTest, ReenteringTheDatabaseMutexAbortsInDebugBuilds) {
    install({});
    // In this style GoogleTest starts the test program anew for the child process instead of only
    // forking, which is the more reliable choice where threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            (void)session.with_db([&](storage::Database&) -> CoreResult<void> {
                // with_db holds the database mutex while the callback runs, and lock() needs the
                // same mutex. Callbacks must therefore not call back into the session in this way.
                session.lock();
                return {};
            });
        },
        "taken twice");
}
#endif

}  // namespace session_test
}  // namespace
}  // namespace corvane::core::session
