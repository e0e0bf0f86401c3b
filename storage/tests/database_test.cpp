// The database handle: opening and keying, rekeying, the integrity check, the
// checkpoint, the row decoders, the two transaction forms and the error texts.
#include "storage/database.hpp"

#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <type_traits>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.hpp"
#include "storage/tests/test_support.hpp"

namespace corvane::storage {
namespace {
namespace database_test {

using common::LogCapture;
using common::LogLevel;
using testing::describe;
using testing::exec_ok;
using testing::TempDir;
using testing::test_key;

// A handle has a single owner, so copying must not compile. Moves must not throw, because handles
// travel by value: `open_ok` moves one out of its result, and the fixtures below move an opened
// one over a placeholder.
static_assert(!std::is_copy_constructible_v<Database> && !std::is_copy_assignable_v<Database>);
static_assert(std::is_nothrow_move_constructible_v<Database> &&
              std::is_nothrow_move_assignable_v<Database>);

// For tests where opening has to succeed. The seed picks the key, so a vault made with seed 1 must
// be reopened with seed 1, and the wrong-key and rekey tests rely on different seeds giving
// different keys.
Database open_ok(const std::filesystem::path& path, std::uint8_t key_seed = 1) {
    auto db = Database::open_or_create(path, test_key(key_seed), testing::system_clock());
    EXPECT_TRUE(db.has_value()) << describe(db);
    // The explicit move is required: `*db` is an lvalue inside the expected, and `Database` cannot
    // be copied.
    return std::move(*db);
}

std::int64_t count_rows(Database& db, std::string_view sql) {
    auto count = db.query_one(sql, [](const Row& row) { return row.get_int64(0); });
    EXPECT_TRUE(count.has_value()) << describe(count);
    return count.value_or(-1);
}

// Errors.

TEST(StorageErrorTest, DisplayTexts) {
    // The texts are compared whole, so both the prefix for the kind and the detail after it are
    // fixed. Argument order matters: `schema_too_new(11, 10)` takes the version found and then the
    // supported one, and `migration_failed(6, 7, ...)` takes from and then to.
    const struct {
        StorageError error;
        std::string_view text;
    } cases[] = {
        {StorageError::database("file is not a database"),
         "Database error: file is not a database"},
        {StorageError::backup("Encrypted backup differs from its source"),
         "Backup error: Encrypted backup differs from its source"},
        {StorageError::corrupted(), "Database corrupted \u2014 consider cloud recovery"},
        {StorageError::schema_too_new(11, 10),
         "Database schema v11 is newer than this app supports (v10); opening for writes is unsafe"},
        {StorageError::migration_failed(6, 7, "boom"), "Migration failed from v6 to v7: boom"},
        {StorageError::not_found("Item not in trash"), "Item not found: Item not in trash"},
        {StorageError::duplicate_item("x"), "Duplicate item: x"},
        {StorageError::invalid_folder_hierarchy("a collection cannot contain itself"),
         "Invalid folder hierarchy: a collection cannot contain itself"},
        {StorageError::serialization("item version id does not match current item"),
         "Serialization error: item version id does not match current item"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Key text.

TEST(DatabaseKeyText, RawKeyFormInLowerCaseHex) {
    // The raw key form is `x'`, two hex digits per byte and a closing quote: 2 + 64 + 1 = 67
    // characters. The byte 0x0a shows that a leading zero digit is kept, and 0xff that the digits
    // are lower case.
    std::array<std::uint8_t, kDatabaseKeySize> key{};
    key[0] = 0x0a;
    key[1] = 0xff;
    key[31] = 0xb0;
    const auto text = database_key_text(key);
    ASSERT_EQ(text.size(), 67u);
    // Bytes 2 to 30 are still zero, which is 29 bytes or 58 digits between `0aff` and `b0`.
    EXPECT_EQ(text.view(), "x'0aff" + std::string(29 * 2, '0') + "b0'");
}

// Opening.

TEST(DatabaseOpen, CreatesKeysMigratesAndReopens) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    {
        LogCapture logs;
        // The handle lives in an inner scope so that it is closed before the second open, which
        // then has to find everything in the file.
        Database db = open_ok(path);
        EXPECT_TRUE(logs.contains(LogLevel::Info, "Database opened successfully"));
        EXPECT_EQ(count_rows(db, "SELECT MAX(version) FROM schema_version"), 10);
        auto mode =
            db.query_one("PRAGMA journal_mode", [](const Row& row) { return row.get_text(0); });
        EXPECT_EQ(mode.value_or(""), "wal");
        // SQLite keeps this switch per connection and not in the file, so each open has to turn it
        // on. The failed-commit test further down depends on it.
        EXPECT_EQ(count_rows(db, "PRAGMA foreign_keys"), 1);
        ASSERT_TRUE(db.set_setting("k", "v").has_value());
    }
    Database again = open_ok(path);
    // `get_setting` gives an optional inside an expected. Folding an error into `nullopt` makes a
    // failed read and a missing setting both fail the comparison.
    EXPECT_EQ(again.get_setting("k").value_or(std::nullopt), "v");
}

// Also where the vault's name is a link to a file not made yet (a vault kept in another
// folder): the engine follows the link and makes the file there, so that file is the new
// vault.
TEST(DatabaseOpen, ANewVaultAndTheFilesBesideItAreTheOwnersOnly) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "at its own name");
        TempDir dir;
        const auto path = dir.file("vault.db");
        // SQLite resolves the link before it names its side files, so the log and the shared
        // memory file are looked for beside the target, as `elsewhere.db-wal` and
        // `elsewhere.db-shm`.
        const auto file_made = through_link ? dir.file("elsewhere.db") : path;
        if (through_link) std::filesystem::create_symlink(file_made, path);
        // The mask belongs to the whole process, so it is put back right after the open, before an
        // assertion can leave the test early.
        const mode_t before = ::umask(022);  // the usual default, which would give 0644
        Database db = open_ok(path);
        ::umask(before);
        // The write makes sure there is a log to look at. The handle stays open during the loop
        // because closing the last connection normally removes both side files.
        ASSERT_TRUE(db.set_setting("k", "v").has_value());
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::filesystem::path file = file_made.string() + suffix;
            ASSERT_TRUE(std::filesystem::exists(file)) << suffix;
            // Masking with `perms::all` keeps the nine permission bits, which must come to exactly
            // 0600.
            EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << suffix;
        }
    }
}

TEST(DatabaseOpen, FailuresLeaveNothingOpenAndFilesUnchanged) {
    TempDir dir;
    const auto vault = dir.file("vault.db");
    { Database db = open_ok(vault, 1); }
    // Taken after the first handle has closed, when its log has been folded into the main file, so
    // a later difference can come only from the failed opens.
    const auto vault_bytes = testing::read_bytes(vault);

    const auto not_db = dir.file("notes.txt");
    // The file is not empty, so the refusal has to come from its content and not from the
    // empty-file check that the next test covers.
    testing::write_bytes(not_db, std::string(8192, 'n'));

    // The NUL is appended as a single character, because a string literal would end at it. A C API
    // given this path would see just the part up to `a`, so a missing check would show up as a
    // file of that name, which is looked for at the end.
    std::string with_nul = dir.file("a").string();
    with_nul += '\0';
    with_nul += "b.db";

    // A wrong key and a file that was never a database give the same text: in both cases the first
    // page does not decrypt to a valid one, and the engine cannot tell them apart.
    const struct {
        std::string name;
        std::filesystem::path path;
        std::uint8_t key_seed;
        std::string message;
    } cases[] = {
        {"wrong key", vault, 2, "Database error: file is not a database"},
        {"not a database", not_db, 1, "Database error: file is not a database"},
        {"NUL in path", std::filesystem::path(with_nul), 1,
         "Database error: path contains a NUL byte"},
        {"missing folder", dir.file("missing/vault.db"), 1,
         "Database error: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto db = Database::open(c.path, test_key(c.key_seed), testing::system_clock());
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), StorageError::Kind::Database);
        EXPECT_EQ(db.error().message(), c.message);
        EXPECT_FALSE(logs.contains(LogLevel::Info, "Database opened successfully"));
    }
    EXPECT_EQ(testing::read_bytes(vault), vault_bytes);
    EXPECT_EQ(testing::read_bytes(not_db).size(), 8192u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
    // The failed opens left no journal files behind that a later open would trip over.
    EXPECT_FALSE(std::filesystem::exists(dir.file("vault.db-wal")));
}

TEST(DatabaseOpen, OnlyOpenOrCreateMakesANewVault) {
    TempDir dir;
    // SQLite takes a zero-length file for a new database, so without a check of its own `open`
    // would accept this one and build a vault in it.
    testing::write_bytes(dir.file("empty.db"), "");
    // An empty name means a private temporary database to SQLite and `:memory:` one held in
    // memory. Neither has a file behind it, so `open` refuses both with the same text.
    const struct {
        std::string name;
        std::filesystem::path path;
        std::string message;
    } refused[] = {
        {"missing file", dir.file("missing.db"), "Database error: unable to open database file"},
        {"empty file", dir.file("empty.db"), "Database error: database file is empty"},
        {"in memory", ":memory:", "Database error: database has no file"},
        {"temporary", "", "Database error: database has no file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto db = Database::open(c.path, test_key(1), testing::system_clock());
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), StorageError::Kind::Database);
        EXPECT_EQ(db.error().message(), c.message);
        EXPECT_FALSE(logs.contains(LogLevel::Info, "Database opened successfully"));
    }
    // Nothing was created or written: not the vault, not a log beside it.
    std::vector<std::string> names;
    // Listing the folder catches stray files of any name, including a journal or log that a
    // refused open might have begun.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"empty.db"});
    EXPECT_EQ(std::filesystem::file_size(dir.file("empty.db")), 0u);

    // Runs after the refusals because it changes the folder. The same two paths that `open`
    // refused must now work with `open_or_create`, and once the vault exists plain `open` accepts
    // it too.
    for (const auto& path : {dir.file("missing.db"), dir.file("empty.db")}) {
        SCOPED_TRACE(path.string());
        {
            auto created = Database::open_or_create(path, test_key(1), testing::system_clock());
            ASSERT_TRUE(created.has_value()) << describe(created);
            ASSERT_TRUE(created->set_setting("made", "here").has_value());
        }
        auto reopened = Database::open(path, test_key(1), testing::system_clock());
        ASSERT_TRUE(reopened.has_value()) << describe(reopened);
        EXPECT_EQ(reopened->get_setting("made").value_or(std::nullopt), "here");
    }
    // An in-memory database is refused by `open` alone; `open_or_create` may make one, since it is
    // new each time.
    EXPECT_TRUE(
        Database::open_or_create(":memory:", test_key(1), testing::system_clock()).has_value());
}

TEST(DatabaseOpen, KeyNeverReachesLogsOrErrors) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    { Database db = open_ok(path, 1); }
    // Capture starts before the failing open and lasts through the rekey, so the key is looked for
    // in the logs both when it is refused and when it becomes the new key.
    LogCapture logs;
    auto wrong = Database::open(path, test_key(0x42), testing::system_clock());
    ASSERT_FALSE(wrong.has_value());
    // Position 2 skips `x'`, and 64 characters leave off the closing quote. The searches use the
    // first 16 digits, which are 8 key bytes, so a shortened copy of the key is caught as well as
    // a full one.
    const std::string hex =
        std::string(database_key_text(test_key(0x42).bytes()).view()).substr(2, 64);
    EXPECT_EQ(wrong.error().message().find(hex.substr(0, 16)), std::string::npos);
    Database db = open_ok(path, 1);
    ASSERT_TRUE(db.rekey(test_key(0x42)).has_value());
    EXPECT_FALSE(logs.contains_substring(hex.substr(0, 16)));
}

// Rekey.

TEST(DatabaseRekey, OnlyTheNewKeyOpensAfterwards) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    {
        Database db = open_ok(path, 1);
        ASSERT_TRUE(db.set_setting("kept", "yes").has_value());
        LogCapture logs;
        auto rekeyed = db.rekey(test_key(7));
        ASSERT_TRUE(rekeyed.has_value()) << describe(rekeyed);
        EXPECT_TRUE(logs.contains(LogLevel::Info, "Database rekeyed successfully"));
        // The same handle keeps working.
        ASSERT_TRUE(db.set_setting("after", "rekey").has_value());
    }
    // The handle that did the rekey is closed by now, so this open depends on what is in the file
    // and not on key state held in memory.
    auto old_key = Database::open(path, test_key(1), testing::system_clock());
    ASSERT_FALSE(old_key.has_value());
    EXPECT_EQ(old_key.error().message(), "Database error: file is not a database");

    Database db = open_ok(path, 7);
    EXPECT_EQ(db.get_setting("kept").value_or(std::nullopt), "yes");
    EXPECT_EQ(db.get_setting("after").value_or(std::nullopt), "rekey");
}

TEST(DatabaseRekey, MainFileAloneHoldsOnlyNewKeyPages) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    Database db = open_ok(path, 1);
    exec_ok(db, "CREATE TABLE filler (v BLOB)");
    // 50 rows of 1000 bytes take more than twelve 4096-byte pages, so the rekey has many pages to
    // rewrite and one left under the old key could be noticed.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(db.execute("INSERT INTO filler VALUES (randomblob(1000))").has_value());
    std::uint8_t current = 1;
    int round = 0;
    // The vault goes from key 1 to 7, to 9 and back to 7, so returning to a key used before is
    // covered. `current` holds the key that the round retires, which must no longer open the copy.
    for (const std::uint8_t next : {std::uint8_t{7}, std::uint8_t{9}, std::uint8_t{7}}) {
        SCOPED_TRACE(++round);
        auto rekeyed = db.rekey(test_key(next));
        ASSERT_TRUE(rekeyed.has_value()) << describe(rekeyed);
        // Checkpointed and truncated: the log does not grow by a copy per rekey.
        EXPECT_EQ(std::filesystem::file_size(dir.file("vault.db-wal")), 0u);
        // A copy of the main file without its log is what a backup tool takes.
        const auto copy = dir.file("copy-" + std::to_string(round) + ".db");
        // Each round copies to its own name: `copy_file` throws if the target exists, and opening
        // a copy may leave changes in it.
        std::filesystem::copy_file(path, copy);
        auto with_old = Database::open(copy, test_key(current), testing::system_clock());
        ASSERT_FALSE(with_old.has_value());
        EXPECT_EQ(with_old.error().message(), "Database error: file is not a database");
        auto with_new = Database::open(copy, test_key(next), testing::system_clock());
        ASSERT_TRUE(with_new.has_value()) << describe(with_new);
        // The full count and the integrity check read far beyond the first page, so a page still
        // encrypted under the old key would make them fail even though the open succeeded.
        EXPECT_EQ(count_rows(*with_new, "SELECT count(*) FROM filler"), 50);
        EXPECT_EQ(with_new->integrity_check().value_or(false), true);
        current = next;
    }
}

// One way to make the engine's rekey fail while it still answers OK.
struct RekeyFault {
    std::string name;
    // Sets the fault up on the vault at `path` open on `db`; returns what undoes it.
    std::function<std::function<void()>(const std::filesystem::path& path, Database& db)> arrange;
    // The whole expected text. It differs with the moment of failure: a lock found beforehand is
    // reported as such, while a rekey that the engine silently dropped is reported as having had
    // no effect.
    std::string message;
};

// A connection that takes the write lock on the vault and holds it until released.
struct LockHolder {
    // Opened with seed 1, the key of the vault under test, because a connection must be able to
    // read the file before it can start a write transaction on it.
    explicit LockHolder(const std::filesystem::path& path)
        : db(testing::adopt_raw(path, test_key(1))) {}
    // `BEGIN IMMEDIATE` takes the write lock at once. A plain `BEGIN` would take no lock until its
    // first statement, and the rekey would go through.
    void take() { exec_ok(db, "BEGIN IMMEDIATE"); }
    void release() { db.rollback_quietly(); }
    Database db;
};

TEST(DatabaseRekey, FailureIsReportedAndTheHandleGoesOnUnderTheOldKey) {
    const RekeyFault faults[] = {
        {"another connection holds the write lock",
         [](const std::filesystem::path& path, Database& db) -> std::function<void()> {
             // The holder has to outlive this lambda, since the lock is wanted until the undo
             // runs. It is shared because `std::function` needs a copyable callable and a
             // `Database` cannot be copied.
             auto holder = std::make_shared<LockHolder>(path);
             holder->take();
             sqlite3_busy_timeout(db.connection(), 0);  // no waiting out the holder in a test
             return [holder] { holder->release(); };
         },
         "Database error: database is locked"},
        {"the write lock is taken after the check",
         [](const std::filesystem::path& path, Database& db) -> std::function<void()> {
             // The check ends with a rollback of its own; the other writer slips in
             // right there, before the engine's rekey begins its transaction.
             struct Hook {
                 std::shared_ptr<LockHolder> holder;
                 bool fired = false;
             };
             // The second connection is opened here, ahead of the rekey, so that the hook itself
             // has nothing to do but take the lock.
             auto hook = std::make_shared<Hook>(Hook{std::make_shared<LockHolder>(path)});
             sqlite3_rollback_hook(
                 db.connection(),
                 [](void* data) {
                     auto* h = static_cast<Hook*>(data);
                     // Just the first rollback takes the lock. A second `BEGIN IMMEDIATE` on the
                     // holder, which is already in a transaction, would fail.
                     if (!h->fired) h->holder->take();
                     h->fired = true;
                 },
                 hook.get());
             // The holder lets go in the undo function, on this same thread, so waiting for the
             // lock could never succeed and would just delay the failure.
             sqlite3_busy_timeout(db.connection(), 0);
             return [hook, connection = db.connection()] {
                 // Without this check the test could pass although the rekey failed for some other
                 // reason and the lock was never taken.
                 EXPECT_TRUE(hook->fired);
                 // Must be unregistered here: `undo` is destroyed before the database handle, so
                 // the hook would be freed while the connection could still call it.
                 sqlite3_rollback_hook(connection, nullptr, nullptr);
                 hook->holder->release();
             };
         },
         "Database error: rekey did not take effect; the database keeps its old key"},
        {"file writes are capped",
         [](const std::filesystem::path& path, Database& db) -> std::function<void()> {
             // The rekey writes a copy of every page to the log; the kernel refuses
             // the writes past half the file's size (EFBIG, with the signal ignored).
             EXPECT_TRUE(db.wal_checkpoint().has_value());
             // The checkpoint above puts the rows into the main file and empties the log. At least
             // 200,000 bytes of rows make the cap at least 100,000 bytes, and a log that needs a
             // copy of each page plus frame headers cannot fit under it.
             struct rlimit saved {};
             EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
             // The default action of this signal ends the process, so it has to be ignored before
             // the limit is lowered.
             auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
             // Starting from the saved value changes the soft limit alone. The hard limit stays as
             // it was, which lets a process without privileges raise the soft one again.
             struct rlimit capped = saved;
             capped.rlim_cur = std::filesystem::file_size(path) / 2;
             EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
             // Both values are captured by copy because the locals are gone when this runs. The
             // limit is restored before the signal handler, so the default action is never active
             // while the cap is in force.
             return [saved, old_handler] {
                 EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
                 ::signal(SIGXFSZ, old_handler);
             };
         },
         "Database error: rekey did not take effect; the database keeps its old key"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        TempDir dir;
        const auto path = dir.file("vault.db");
        {
            Database db = open_ok(path, 1);
            // `n` numbers the rows so that the edits below can pick out the first twenty.
            exec_ok(db, "CREATE TABLE filler (n INTEGER, v BLOB)");
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(
                    db.execute("INSERT INTO filler VALUES (?1, randomblob(1000))", i).has_value());
            }
            auto undo = fault.arrange(path, db);
            LogCapture logs;
            auto rekeyed = db.rekey(test_key(7));
            // Undone before the assertions: a failed `ASSERT` returns from the test at once, which
            // would leave the lock, the hook or the process-wide limit in place.
            undo();
            ASSERT_FALSE(rekeyed.has_value());
            EXPECT_EQ(rekeyed.error().message(), fault.message);
            EXPECT_FALSE(logs.contains(LogLevel::Info, "Database rekeyed successfully"));

            // Later edits on the handle must land in pages the old key reads.
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(db.set_setting("edit-" + std::to_string(i), "after").has_value());
                ASSERT_TRUE(db.execute("UPDATE filler SET v = randomblob(900) WHERE n = ?1", i)
                                .has_value());
            }
            // Brings the edits into the main file, so the opens below test the pages there against
            // both keys.
            ASSERT_TRUE(db.wal_checkpoint().has_value());
        }
        auto with_new = Database::open(path, test_key(7), testing::system_clock());
        ASSERT_FALSE(with_new.has_value());
        auto with_old = Database::open(path, test_key(1), testing::system_clock());
        ASSERT_TRUE(with_old.has_value()) << describe(with_old);
        EXPECT_EQ(with_old->integrity_check().value_or(false), true);
        EXPECT_EQ(with_old->get_setting("edit-19").value_or(std::nullopt), "after");
        EXPECT_EQ(count_rows(*with_old, "SELECT count(*) FROM filler WHERE length(v) = 900"), 20);
        // And the same handle can still rekey once nothing stands in the way.
        ASSERT_TRUE(with_old->rekey(test_key(7)).has_value());
    }
}

TEST(DatabaseRekey, RefusedInsideATransaction) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    {
        Database db = open_ok(path, 1);
        exec_ok(db, "BEGIN IMMEDIATE");
        auto rekeyed = db.rekey(test_key(7));
        ASSERT_FALSE(rekeyed.has_value());
        EXPECT_EQ(rekeyed.error().message(), "Database error: cannot rekey inside a transaction");
        // The refusal must leave the caller's transaction as it was; a rollback here would
        // silently drop the caller's own work.
        EXPECT_TRUE(db.in_transaction());
        exec_ok(db, "ROLLBACK");
    }
    EXPECT_TRUE(Database::open(path, test_key(1), testing::system_clock()).has_value());
}

// Integrity check.

TEST(DatabaseIntegrity, SoundFileIsOkWithoutLogging) {
    TempDir dir;
    Database db = open_ok(dir.file("vault.db"));
    // Capture starts after the open, which logs a line of its own that would break the check for
    // an empty log.
    LogCapture logs;
    auto sound = db.integrity_check();
    ASSERT_TRUE(sound.has_value()) << describe(sound);
    EXPECT_TRUE(*sound);
    EXPECT_TRUE(logs.records().empty());
}

TEST(DatabaseIntegrity, CorruptedPageIsReportedNotSound) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    {
        Database db = open_ok(path);
        // Enough rows to fill pages well past the catalogue on the first page.
        exec_ok(db, "CREATE TABLE filler (v BLOB)");
        // 40 rows of 1000 bytes exceed 8 pages of 4096 bytes (32,768), the size the test insists
        // on before it damages the file.
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(db.execute("INSERT INTO filler VALUES (randomblob(1000))").has_value());
        }
        // The rows have to be in the main file before it is damaged, because pages still in the
        // log would be read from there instead.
        ASSERT_TRUE(db.wal_checkpoint().has_value());
    }
    {
        // Flip bytes in the middle of the last page: page 1 (the catalogue) stays sound.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(file.tellg());
        ASSERT_GT(size, 8 * 4096);
        // 2048 bytes before the end is the middle of the last 4096-byte page. SQLCipher
        // authenticates each page as a whole, so 16 changed bytes are enough to make the entire
        // page unreadable.
        file.seekp(size - 2048);
        const char garbage[16] = {'\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                                  '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a'};
        file.write(garbage, sizeof garbage);
    }
    Database db = open_ok(path);
    LogCapture logs;
    auto sound = db.integrity_check();
    // Damage is an answer, not an error: the call succeeds with `false` and logs a single Error
    // line. An error result is left for a check that could not be carried out.
    ASSERT_TRUE(sound.has_value()) << describe(sound);
    EXPECT_FALSE(*sound);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].message.rfind("Integrity check failed: ", 0), 0u) << records[0].message;
}

// Checkpoint.

TEST(DatabaseCheckpoint, TruncatesTheLog) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    Database db = open_ok(path);
    ASSERT_TRUE(db.set_setting("a", "b").has_value());
    ASSERT_GT(std::filesystem::file_size(dir.file("vault.db-wal")), 0u);
    LogCapture logs;
    auto done = db.wal_checkpoint();
    ASSERT_TRUE(done.has_value()) << describe(done);
    EXPECT_TRUE(logs.contains(LogLevel::Info, "WAL checkpoint completed"));
    // The log is cut to zero length but still exists while the handle is open; `file_size` would
    // throw on a missing file.
    EXPECT_EQ(std::filesystem::file_size(dir.file("vault.db-wal")), 0u);
}

TEST(DatabaseCheckpoint, ReaderOnTheLogKeepsItBusy) {
    TempDir dir;
    const auto path = dir.file("vault.db");
    Database db = open_ok(path);
    ASSERT_TRUE(db.set_setting("a", "b").has_value());
    // No waiting for the reader in a test.
    sqlite3_busy_timeout(db.connection(), 0);

    Database reader = testing::adopt_raw(path, test_key(1));
    // `BEGIN` alone takes no snapshot; the count that follows does. It sees the one setting
    // written so far, and the write after it adds frames beyond the snapshot, which the checkpoint
    // cannot finish while the reader stays.
    exec_ok(reader, "BEGIN");
    ASSERT_EQ(count_rows(reader, "SELECT count(*) FROM settings"), 1);
    ASSERT_TRUE(db.set_setting("c", "d").has_value());

    auto busy = db.wal_checkpoint();
    ASSERT_FALSE(busy.has_value());
    // A busy checkpoint is reported as a backup error, unlike the lock failures of rekey, which
    // are database errors.
    EXPECT_EQ(busy.error().kind(), StorageError::Kind::Backup);
    // The reader pins the frames written after its snapshot.
    const std::string& text = busy.error().text();
    EXPECT_EQ(text.rfind("WAL checkpoint remained busy (", 0), 0u) << text;
    EXPECT_NE(text.find(" frames copied)"), std::string::npos) << text;
    unsigned copied = 0, total = 0;
    // A result of 2 means both numbers were read. Copied must be below total, since equal counts
    // would mean the whole log had been copied.
    ASSERT_EQ(std::sscanf(text.c_str(), "WAL checkpoint remained busy (%u/%u", &copied, &total), 2)
        << text;
    EXPECT_LT(copied, total);
    exec_ok(reader, "COMMIT");
}

// Row decoders.

class RowDecoders : public ::testing::Test {
protected:
    // The table is the test's own and has no NOT NULL or other constraints, so rows can hold the
    // NULLs and wrong types that the decoder has to judge.
    void SetUp() override {
        db_ = testing::adopt_raw(dir_.file("rows.db"), test_key(1));
        exec_ok(db_,
                "CREATE TABLE items (id TEXT, data BLOB, revision INTEGER, updated_at TEXT, "
                "deleted INTEGER,"
                " folder_id TEXT, favorite INTEGER, enc_item_key BLOB)");
    }

    // Inserts one row from the given SQL value list and decodes it.
    std::expected<VaultItemRecord, StorageError> decode(std::string_view values) {
        exec_ok(db_, "DELETE FROM items");
        exec_ok(db_, "INSERT INTO items VALUES (" + std::string(values) + ")");
        auto rows = db_.query_list("SELECT * FROM items", row_to_item_record);
        if (!rows) return std::unexpected(rows.error());
        EXPECT_EQ(rows->size(), 1u);
        return rows->front();
    }

    TempDir dir_;
    // A placeholder without a connection until `SetUp` assigns the real handle. It is declared
    // after `dir_` because members are destroyed in reverse order, which closes the database
    // before its folder goes.
    Database db_ = Database::adopt(nullptr, nullptr);
};

constexpr std::string_view kId = "'7b2c5a30-4c1d-4e8f-9a6b-0d3e2f1a4b5c'";

TEST_F(RowDecoders, ItemRecordReadsEveryColumn) {
    auto record = decode(std::string(kId) +
                         ", x'0102', 4, '2024-05-01T10:15:30.250+02:00', 1,"
                         " '00000000-0000-4000-8000-000000000001', 7, x'0a0b'");
    ASSERT_TRUE(record.has_value()) << describe(record);
    EXPECT_EQ(record->id.to_string(), "7b2c5a30-4c1d-4e8f-9a6b-0d3e2f1a4b5c");
    EXPECT_EQ(record->data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(record->revision, 4);
    // The stored offset is normalised to UTC: 10:15:30.250 at +02:00 becomes 08:15:30.250, with
    // the fraction kept.
    EXPECT_EQ(common::format_rfc3339_offset(record->updated_at), "2024-05-01T08:15:30.250+00:00");
    EXPECT_TRUE(record->deleted);
    ASSERT_TRUE(record->folder_id.has_value());
    EXPECT_EQ(record->folder_id->to_string(), "00000000-0000-4000-8000-000000000001");
    EXPECT_TRUE(record->favorite);  // any non-zero integer
    EXPECT_EQ(record->enc_item_key, (std::vector<std::uint8_t>{0x0a, 0x0b}));
}

TEST_F(RowDecoders, ItemRecordLenientAndStrictColumns) {
    // `favorite` and the item key are lenient: NULL or text reads as false or as no key. The cases
    // with `ok` false show that other columns refuse such values. An empty blob still counts as a
    // key that is present, unlike NULL.
    const struct {
        std::string name;
        std::string values;
        bool ok;
        bool favorite;
        bool has_key;
    } cases[] = {
        {"NULL favorite, folder and key", ", x'01', 0, '2024-05-01T00:00:00Z', 0, NULL, NULL, NULL",
         true, false, false},
        {"text favorite and key", ", x'01', 0, '2024-05-01T00:00:00Z', 0, NULL, 'yes', 'key'", true,
         false, false},
        {"empty data", ", x'', 0, '2024-05-01T00:00:00Z', 0, NULL, 1, x''", true, true, true},
        {"NULL revision", ", x'01', NULL, '2024-05-01T00:00:00Z', 0, NULL, 0, NULL", false, false,
         false},
        {"text data", ", 'abc', 0, '2024-05-01T00:00:00Z', 0, NULL, 0, NULL", false, false, false},
        {"bad time", ", x'01', 0, 'yesterday', 0, NULL, 0, NULL", false, false, false},
        {"bad folder", ", x'01', 0, '2024-05-01T00:00:00Z', 0, 'nope', 0, NULL", false, false,
         false},
        {"NULL deleted", ", x'01', 0, '2024-05-01T00:00:00Z', NULL, NULL, 0, NULL", false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = decode(std::string(kId) + c.values);
        ASSERT_EQ(record.has_value(), c.ok) << describe(record);
        if (!c.ok) {
            EXPECT_EQ(record.error().kind(), StorageError::Kind::Database);
            continue;
        }
        EXPECT_EQ(record->favorite, c.favorite);
        EXPECT_EQ(record->enc_item_key.has_value(), c.has_key);
    }
}

TEST_F(RowDecoders, UuidErrorsNameTheColumn) {
    // Text that does not parse is a conversion error, while a value of the wrong storage class is
    // a column type error that also gives the name. Only the start is compared, because the first
    // case ends in detail from the parser.
    const struct {
        std::string id;
        std::string starts_with;
    } cases[] = {
        {"'not-a-uuid'", "Conversion error from type TEXT at index: 0, "},
        {"NULL", "Invalid column type NULL at index: 0, name: id"},
        {"x'42'", "Invalid column type BLOB at index: 0, name: id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto record = decode(c.id + ", x'01', 0, '2024-05-01T00:00:00Z', 0, NULL, 0, NULL");
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().text().rfind(c.starts_with, 0), 0u) << record.error().text();
    }
}

TEST_F(RowDecoders, OneBadRowFailsTheWholeList) {
    exec_ok(db_, "INSERT INTO items VALUES (" + std::string(kId) +
                     ", x'01', 0, '2024-05-01T00:00:00Z', 0, NULL, 0, NULL)");
    exec_ok(db_,
            "INSERT INTO items VALUES ('bad', x'01', 0, '2024-05-01T00:00:00Z', 0, NULL, 0, NULL)");
    // The order puts the good row first, so the test shows that rows already decoded are dropped
    // and not returned as a partial list.
    auto rows = db_.query_list("SELECT * FROM items ORDER BY rowid", row_to_item_record);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), StorageError::Kind::Database);
}

TEST_F(RowDecoders, VersionRecordIsStrictInEveryColumn) {
    const std::string good[12] = {kId.data() + std::string(),
                                  "'00000000-0000-4000-8000-000000000002'",
                                  "x'0102'",
                                  "x'03'",
                                  "5",
                                  "'2024-05-01T00:00:00+00:00'",
                                  "0",
                                  "NULL",
                                  "1",
                                  "'2024-05-02T00:00:00.5+00:00'",
                                  "'user_edit'",
                                  "'" + std::string(64, 'a') + "'"};
    // For each column, a value that column must refuse.
    const std::string bad[12] = {"'x'",  "NULL", "NULL", "'t'",  "NULL", "'t'",
                                 "NULL", "'x'",  "'t'",  "NULL", "NULL", "NULL"};
    // Columns declared without a type have no affinity, so SQLite stores each value just as
    // written and does not convert it.
    exec_ok(db_, "CREATE TABLE versions (c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11)");
    auto insert_and_decode = [&](int broken) {
        std::string values;
        // An index of -1 matches no column and gives the fully good row; 0 to 11 swap in one bad
        // value and leave the rest good, so a refusal is due to that column alone.
        for (int i = 0; i < 12; ++i) values += (i ? ", " : "") + (i == broken ? bad[i] : good[i]);
        exec_ok(db_, "DELETE FROM versions");
        exec_ok(db_, "INSERT INTO versions VALUES (" + values + ")");
        return db_.query_one("SELECT * FROM versions", row_to_item_version_record);
    };
    auto record = insert_and_decode(-1);
    ASSERT_TRUE(record.has_value()) << describe(record);
    EXPECT_EQ(record->item_id.to_string(), "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(record->enc_item_key, (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(record->source_revision, 5);
    EXPECT_FALSE(record->folder_id.has_value());
    EXPECT_TRUE(record->favorite);
    EXPECT_EQ(record->archived_at.nanos, 500'000'000u);
    EXPECT_EQ(record->reason, "user_edit");
    for (int broken = 0; broken < 12; ++broken) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(insert_and_decode(broken).has_value());
    }
}

// Transaction forms.

class Transactions : public ::testing::Test {
protected:
    void SetUp() override {
        // A real migrated vault is used, not a raw connection, because the orphan test needs the
        // `folders` table and foreign keys switched on.
        db_ = open_ok(dir_.file("vault.db"));
        exec_ok(db_, "CREATE TABLE t (v INTEGER UNIQUE)");
    }

    std::expected<void, StorageError> insert(int value) {
        auto done = db_.execute("INSERT INTO t VALUES (?1)", value);
        if (!done) return std::unexpected(done.error());
        return {};
    }
    std::int64_t rows() { return count_rows(db_, "SELECT count(*) FROM t"); }

    // A write whose failure shows only at COMMIT: a folder whose parent does not
    // exist, with the foreign-key check deferred to the end of the transaction.
    std::expected<void, StorageError> insert_orphan_folder() {
        if (auto deferred = db_.execute_batch("PRAGMA defer_foreign_keys = ON"); !deferred)
            return deferred;
        auto done = db_.execute(
            "INSERT INTO folders (id, name, parent_id, created_at) VALUES "
            "('00000000-0000-4000-8000-000000000001', 'f', '00000000-0000-4000-8000-0000000000ff', "
            "'2024-05-01T00:00:00+00:00')");
        if (!done) return std::unexpected(done.error());
        return {};
    }

    TempDir dir_;
    Database db_ = Database::adopt(nullptr, nullptr);
};

TEST_F(Transactions, NestedImmediateScopesJoinAndCommitOnce) {
    // An inner scope joins the transaction that is already open, and only the outermost one
    // commits. The value returned by the callable comes back through the result.
    auto outer = db_.immediate_scope([&]() -> std::expected<int, StorageError> {
        EXPECT_TRUE(db_.in_transaction());
        if (auto first = insert(1); !first) return std::unexpected(first.error());
        auto inner = db_.immediate_scope([&] { return insert(2); });
        if (!inner) return std::unexpected(inner.error());
        // Still the outer transaction: the inner scope neither committed nor began.
        EXPECT_TRUE(db_.in_transaction());
        return 7;
    });
    ASSERT_TRUE(outer.has_value()) << describe(outer);
    EXPECT_EQ(*outer, 7);
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(rows(), 2);
}

TEST_F(Transactions, FailingInnerStatementRollsBackEverything) {
    auto outer = db_.immediate_scope([&]() -> std::expected<void, StorageError> {
        if (auto first = insert(1); !first) return first;
        return db_.immediate_scope([&]() -> std::expected<void, StorageError> {
            if (auto second = insert(2); !second) return second;
            // The error passes out through both scopes, and the outer one rolls back. Row 1
            // disappears too, although its insert succeeded before the inner scope began.
            return insert(1);  // violates UNIQUE
        });
    });
    ASSERT_FALSE(outer.has_value());
    EXPECT_EQ(outer.error().message(), "Database error: UNIQUE constraint failed: t.v");
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(rows(), 0);
}

TEST_F(Transactions, ImmediateScopeInsideDeferredTransactionJoinsIt) {
    {
        auto transaction = db_.begin_deferred();
        ASSERT_TRUE(transaction.has_value()) << describe(transaction);
        ASSERT_TRUE(db_.immediate_scope([&] { return insert(1); }).has_value());
        EXPECT_TRUE(db_.in_transaction());
        // Released without commit.
    }
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(rows(), 0);

    auto committed = db_.deferred_transaction([&]() -> std::expected<void, StorageError> {
        if (auto a = db_.immediate_scope([&] { return insert(1); }); !a) return a;
        return db_.immediate_scope([&] { return insert(2); });
    });
    ASSERT_TRUE(committed.has_value()) << describe(committed);
    EXPECT_EQ(rows(), 2);

    // Row 3 is inserted and then 2 collides with the row committed above, so 3 is rolled back and
    // the count stays at 2.
    auto failed = db_.deferred_transaction([&]() -> std::expected<void, StorageError> {
        if (auto a = insert(3); !a) return a;
        return insert(2);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(rows(), 2);
}

// Unlike `immediate_scope`, a second `begin_deferred` does not join. The refusal leaves the first
// transaction intact, which the commit below confirms.
TEST_F(Transactions, DeferredTransactionRefusesToNest) {
    auto first = db_.begin_deferred();
    ASSERT_TRUE(first.has_value());
    auto second = db_.begin_deferred();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              "Database error: cannot start a transaction within a transaction");
    ASSERT_TRUE(first->commit().has_value());
    EXPECT_FALSE(db_.in_transaction());
}

// When a deferred foreign key fails at COMMIT, SQLite keeps the transaction open. Both forms
// therefore have to roll back themselves, or the next scope would join the leftover transaction
// and its write would not be committed.
TEST_F(Transactions, FailedCommitLeavesNoTransactionOpen) {
    const struct {
        std::string name;
        std::function<std::expected<void, StorageError>()> run;
    } forms[] = {
        {"immediate scope",
         [&] { return db_.immediate_scope([&] { return insert_orphan_folder(); }); }},
        {"deferred transaction",
         [&] { return db_.deferred_transaction([&] { return insert_orphan_folder(); }); }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto result = form.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Database error: FOREIGN KEY constraint failed");
        EXPECT_FALSE(db_.in_transaction());
        EXPECT_EQ(count_rows(db_, "SELECT count(*) FROM folders"), 0);
        // The next scope starts its own transaction, and its write lands.
        ASSERT_TRUE(db_.immediate_scope([&] { return insert(9); }).has_value());
        EXPECT_EQ(count_rows(db_, "SELECT count(*) FROM t WHERE v = 9"), 1);
        // The column is UNIQUE, so the row with 9 must go before the next form inserts the same
        // value.
        exec_ok(db_, "DELETE FROM t");
    }
}

// Statements.

TEST(DatabaseStatements, BindsEveryKindAndTellsEmptyFromNull) {
    TempDir dir;
    Database db = open_ok(dir.file("vault.db"));
    // Given in upper case on purpose; the value read back is lower case, which shows that the
    // binding writes the canonical form.
    const auto id = common::Uuid::parse("7B2C5A30-4C1D-4E8F-9A6B-0D3E2F1A4B5C").value();
    const std::vector<std::uint8_t> empty_bytes;
    // `typeof` makes the empty cases visible. A default `string_view` has a null data pointer,
    // which SQLite's bind call would turn into NULL, so the binding has to make it empty text. The
    // empty vector must stay a blob, and the empty optional must become null.
    auto row = db.query_one(
        "SELECT ?1, ?2, typeof(?3), typeof(?4), ?5, ?6, typeof(?7), ?8",
        [](const Row& r) -> std::expected<std::vector<std::string>, StorageError> {
            std::vector<std::string> texts;
            for (int i = 0; i < r.column_count(); ++i) {
                auto text = r.get_optional_text(i);
                // `get_optional_text` gives an error for an integer column, and the value is then
                // read as a number: `true` shows up as 1 and the unsigned 42 as 42. A parameter
                // bound as NULL by mistake would appear as `NULL`.
                if (text) {
                    texts.push_back(text->value_or("NULL"));
                } else {
                    texts.push_back(std::to_string(r.get_int64(i).value_or(-1)));
                }
            }
            return texts;
        },
        id, common::Timestamp{1714557330, 0}, std::string_view(), empty_bytes, true,
        std::int64_t{-5}, std::optional<common::Uuid>(), 42u);
    ASSERT_TRUE(row.has_value()) << describe(row);
    EXPECT_EQ(*row, (std::vector<std::string>{"7b2c5a30-4c1d-4e8f-9a6b-0d3e2f1a4b5c",
                                              "2024-05-01T09:55:30+00:00", "text", "blob", "1",
                                              "-5", "null", "42"}));
}

}  // namespace database_test
}  // namespace
}  // namespace corvane::storage
