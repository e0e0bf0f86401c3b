/*
 * Saves items, damages selected rows or archived versions, and checks when a session agrees to
 * write a verified copy of its vault. Damage goes in through direct SQL or upserts, since an
 * ordinary save would seal the data properly. A refusal has to name the bad piece and leave no
 * file at the destination. A successful copy is opened in a second session to show that its
 * contents survived. The last test covers the related hand-over before a restore, which runs a
 * caller's step on the open database and then closes the session.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/log.hpp"
#include "core/session/session_handle.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"
#include "storage/backup.hpp"

namespace corvane::core::session {
namespace {
namespace verified_backup_test {

using testing::login;

class VerifiedBackupTest : public testing::UnlockedVaultTest {
protected:
    // Shares the temporary folder with the vault but not its name, so nothing exists here until a
    // test or a backup creates it.
    std::filesystem::path destination() const { return dir.path() / "backup.db"; }

    // An item saved twice with a change, so that it has one history entry and one
    // archived version.
    vault::VaultItem with_history(std::string_view name) {
        auto item = login(name);
        EXPECT_TRUE(session.save_item(item));
        // The second save needs different content: the notes change is what makes the session keep
        // the earlier state.
        item.notes = "changed";
        EXPECT_TRUE(session.save_item(item));
        return item;
    }

    // Replaces the sealed data of the item's newest archived version, keeping the
    // checksum right unless told otherwise.
    void replace_version_data(const common::Uuid& item, std::vector<std::uint8_t> data,
                              bool keep_checksum = true) {
        // Matches on the item id alone, so each archived version of the item gets the same data.
        // Items from with_history have just one.
        db([&](storage::Database& d) {
            return d.execute("UPDATE item_versions SET data = ?2 WHERE item_id = ?1", item, data);
        });
        // With the old checksum left in place the new data no longer matches it. With the checksum
        // recomputed, verification gets past that check and has to fail at a later stage, on
        // decryption or parsing.
        if (!keep_checksum) return;
        db([&](storage::Database& d) {
            return d.execute("UPDATE item_versions SET checksum_sha256 = ?2 WHERE item_id = ?1",
                             item, storage::sha256_hex(data));
        });
    }
    // Recovers the key the row is really sealed with, so that a test can plant content that
    // decrypts properly and is wrong only in what it says. The item must have a row with a wrapped
    // key, since both optionals are dereferenced unchecked.
    crypto::ItemKey item_key_of(const common::Uuid& id) {
        return crypto::ItemKey::unwrap_from(account.material.vault_key, *row(id)->enc_item_key)
            .value();
    }
    static std::vector<std::uint8_t> bytes(std::string_view text) {
        return {text.begin(), text.end()};
    }
    std::string refused() {
        // Returns the error text for the caller to compare. If the backup wrongly succeeds, the
        // text is empty, so the caller's comparison fails as well as the expectations here.
        const auto result = session.create_verified_database_backup(destination());
        EXPECT_FALSE(result);
        EXPECT_FALSE(std::filesystem::exists(destination()));
        return result ? std::string() : result.error().message();
    }
};

TEST_F(VerifiedBackupTest, HealthyVaultCopyOpensWithTheSameKeyAndHoldsEveryItem) {
    const auto work = folder("Work");
    create(work);
    // A folder already marked deleted must not be counted, so folder_count below stays at 1 for
    // Work alone.
    create_tombstone(folder("Gone"));
    const auto a = with_history("A");
    const auto b = with_history("B");
    const auto trashed = login("Trashed");
    // Saved once and then deleted, this item adds to the deleted count but not to the archived
    // versions.
    ASSERT_TRUE(session.save_item(trashed));
    ASSERT_TRUE(session.delete_item(trashed.id));
    ASSERT_TRUE(session.save_item(login("C")));
    // A checksum written in upper case is the same checksum.
    exec("UPDATE item_versions SET checksum_sha256 = upper(checksum_sha256)");

    const auto counts = session.create_verified_database_backup(destination());
    ASSERT_TRUE(counts) << counts.error().message();
    // Items are A, B and C; the deleted one is Trashed; the folder is Work; the two versions are
    // the earlier states of A and B, one each.
    EXPECT_EQ(*counts, (VerifiedBackupCounts{.item_count = 3,
                                             .deleted_item_count = 1,
                                             .folder_count = 1,
                                             .independent_version_count = 2}));
    // The mask keeps only the permission bits proper, and the copy must be readable and writable
    // by its owner and nobody else.
    EXPECT_EQ(std::filesystem::status(destination()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Opens the copy in the same order as the fixture's unlock(): keys, database, then unlock. The
    // checks then go through the ordinary read paths, so they prove that rows decrypt as well as
    // that they exist.
    SessionHandle restored(session.clock());
    restored.set_v1_keys(account.material);
    restored.set_db(storage::Database::open(destination(), key, restored.clock()).value());
    ASSERT_TRUE(restored.unlock_with_session(account.opened()));
    EXPECT_EQ(restored.list_items().size(), 3u);
    EXPECT_EQ(restored.list_deleted_summaries()->size(), 1u);
    EXPECT_EQ(restored.get_item(a.id)->history.size(), 1u);
    EXPECT_EQ(restored.get_item(b.id)->notes.view(), "changed");
    EXPECT_EQ(
        restored.with_db([](storage::Database& d) { return d.list_all_item_versions(); })->size(),
        2u);
}

// Having nothing to verify is a success, not an error: all counts keep their defaults and the file
// is still written.
TEST_F(VerifiedBackupTest, EmptyVaultGivesZerosAndACopy) {
    EXPECT_EQ(session.create_verified_database_backup(destination()).value(),
              VerifiedBackupCounts{});
    EXPECT_TRUE(std::filesystem::exists(destination()));
}

TEST_F(VerifiedBackupTest, TamperedArchivedVersionIsRefusedBeforeDecryption) {
    const auto item = with_history("Bank");
    // Only one version exists in this vault, so front() is the right one. Flipping a single bit in
    // the middle keeps the length and leaves the stored checksum stale. The full message is
    // compared, which shows that the checksum was reported rather than a decryption error.
    auto altered = versions().front().data;
    altered[altered.size() / 2] ^= 0x01;
    replace_version_data(item.id, altered, /*keep_checksum=*/false);
    EXPECT_EQ(refused(), "item " + item.id.to_string() +
                             " independent history checksum mismatch; backup was not created");
}

TEST_F(VerifiedBackupTest, EachUnreadablePieceIsRefusedWithItsReason) {
    // Each case damages one piece and returns the start of the message it expects. Where that text
    // ends in a colon and a space, the detail after it is left unchecked.
    const struct {
        const char* what;
        std::function<std::string()> damage;  // returns the expected error
    } cases[] = {
        {"a trashed row that does not open",
         [this] {
             const auto item = login("Trashed");
             EXPECT_TRUE(session.save_item(item));
             EXPECT_TRUE(session.delete_item(item.id));
             // break_row reads the row back and changes only its key, so the row stays marked as
             // deleted. Trashed items are therefore verified too.
             break_row(item.id);
             return "item " + item.id.to_string() +
                    " is unreadable; backup was not created: Decryption failed";
         }},
        {"a row without its item key",
         [this] {
             // Written straight to the database, because the row must lack the wrapped key that
             // sealed_row gives it. It is refused with the same text as a key that does not fit.
             auto item_row = testing::sealed_row(login("Old format"), account.material);
             item_row.enc_item_key.reset();
             db([&](storage::Database& d) { return d.upsert_item(item_row); });
             return "item " + item_row.id.to_string() +
                    " is unreadable; backup was not created: Decryption failed";
         }},
        {"a row that is not an item",
         [this] {
             const auto item = login("Not JSON");
             EXPECT_TRUE(session.save_item(item));
             auto damaged = *row(item.id);
             // Sealed under the row's own item key, so decryption succeeds. The text is also valid
             // JSON, and it is the numeric id that keeps it from being read as an item.
             damaged.data = item_key_of(item.id).encrypt(bytes("{\"id\": 5}")).value();
             db([&](storage::Database& d) { return d.upsert_item(damaged); });
             return "item " + item.id.to_string() + " is unreadable; backup was not created: ";
         }},
        {"a history entry that is not JSON",
         [this] {
             auto item = login("History");
             item.history.push_back({.data = vault::serialize(login("fine")),
                                     .timestamp = {.seconds = 1, .nanos = 0}});
             // Entries are numbered from 1 in the message: the readable first entry passes and
             // this second one is reported as version 2.
             item.history.push_back({.data = "not json", .timestamp = {.seconds = 2, .nanos = 0}});
             const auto item_row = testing::sealed_row(item, account.material);
             db([&](storage::Database& d) { return d.upsert_item(item_row); });
             return "item " + item.id.to_string() +
                    " history version 2 is unreadable; backup was not created: ";
         }},
        {"an archived version that does not open",
         [this] {
             const auto item = with_history("Version");
             // The checksum is recomputed for these bytes, so the refusal comes from opening them
             // and not from the mismatch tested above.
             replace_version_data(item.id, bytes("not sealed at all, but checksummed"));
             return "item " + item.id.to_string() +
                    " independent history is unreadable; backup was not created: ";
         }},
        {"an archived version that is not an item",
         [this] {
             const auto item = with_history("Version JSON");
             // Passes both the checksum and decryption, leaving the empty object to fail when it
             // is read as an item.
             replace_version_data(item.id, item_key_of(item.id).encrypt(bytes("{}")).value());
             return "item " + item.id.to_string() +
                    " independent history JSON is unreadable; backup was not created: ";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the damage of the previous case. Otherwise two bad items would be present and the
        // message would give a count instead of the single reason expected here.
        exec("DELETE FROM vault_items; DELETE FROM item_versions;");
        // One good item stays beside the damaged one, so the case shows that a single bad piece
        // refuses the whole backup.
        ASSERT_TRUE(session.save_item(login("Healthy")));
        const std::string expected = c.damage();
        const std::string message = refused();
        EXPECT_TRUE(message.starts_with(expected)) << message;
    }
}

// With more than one bad item the error carries only their number, so the log is the place where
// each id and reason can be found.
TEST_F(VerifiedBackupTest, SeveralUnreadableItemsAreCountedAndNamedInTheLog) {
    std::vector<common::Uuid> broken;
    for (const char* name : {"One", "Two", "Three"}) {
        const auto item = login(name);
        ASSERT_TRUE(session.save_item(item));
        break_row(item.id);
        broken.push_back(item.id);
    }
    ASSERT_TRUE(session.save_item(login("Fine")));
    // Capturing starts after the rows are set up and before the backup that has to write the
    // warnings.
    common::LogCapture log;
    const std::string message = refused();
    EXPECT_TRUE(message.starts_with("3 items failed verification; backup was not created"))
        << message;
    for (const auto& id : broken) {
        EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                                 "Verified backup refused: item " + id.to_string() +
                                     " is unreadable; backup was not created: Decryption failed"));
    }
}

TEST_F(VerifiedBackupTest, ExistingDestinationIsLeftAloneAndLockedSessionRefused) {
    // The vault itself is healthy here, so the refusal can only come from the destination.
    ASSERT_TRUE(session.save_item(login("A")));
    {
        // The inner scope closes the stream, so the text is on disk before the backup looks at the
        // path.
        std::ofstream existing(destination());
        existing << "keep me";
    }
    // refused() cannot be used here, as it expects no file at the destination.
    const auto result = session.create_verified_database_backup(destination());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Backup error: Create private backup: "))
        << result.error().message();
    std::ifstream kept(destination());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    // Verification and copy happen under one hold of the database: a refused
    // backup leaves the session usable.
    EXPECT_TRUE(session.save_item(login("B")));
    session.lock();
    // Uses a path that does not exist yet, so the occupied destination cannot be the cause and the
    // error kind must come from the lock.
    EXPECT_EQ(session.create_verified_database_backup(dir.path() / "other.db").error().kind(),
              CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.db"));
}

TEST_F(VerifiedBackupTest, PreparingARestoreRunsTheStepOnTheOpenDatabaseThenCloses) {
    ASSERT_TRUE(session.save_item(login("A")));
    // Kept for comparison: a failed step must leave the generation unchanged, and a successful one
    // must raise it by exactly one.
    const auto generation = session.generation();

    // A failing step leaves the session as it was, its text the error's.
    auto failed = session.prepare_for_database_restore(
        [](storage::Database&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("Create database safety copy: disk full"));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Create database safety copy: disk full");
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(session.generation(), generation);
    EXPECT_EQ(session.list_items().size(), 1u);

    // The step sees the open vault; then the session is closed as a lock closes it.
    common::LogCapture logs;
    // Starts at a value no count can give, so a step that never ran cannot pass for an empty
    // table.
    std::int64_t rows = -1;
    ASSERT_TRUE(session.prepare_for_database_restore(
        [&](storage::Database& d) -> std::expected<void, std::string> {
            rows = d.query_one("SELECT COUNT(*) FROM vault_items", [](const storage::Row& r) {
                        return r.get_int64(0);
                    }).value();
            return {};
        }));
    EXPECT_EQ(rows, 1);
    EXPECT_FALSE(session.is_unlocked());
    EXPECT_FALSE(session.session_snapshot().unlocked);
    EXPECT_EQ(session.generation(), generation + 1);
    // Closing must drop the keys and the item list too, not just change the unlocked flag.
    EXPECT_FALSE(session.get_v1_keys());
    EXPECT_TRUE(session.list_items().empty());
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "Prepared session for database restore"));

    // Closed: the step is not run.
    bool ran = false;
    auto locked = session.prepare_for_database_restore(
        [&](storage::Database&) -> std::expected<void, std::string> {
            ran = true;
            return {};
        });
    // The error kind alone would not show whether the step was called first, hence the separate
    // flag.
    EXPECT_EQ(locked.error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_FALSE(ran);
}

}  // namespace verified_backup_test
}  // namespace
}  // namespace corvane::core::session
