// The verified backup copy of the vault file and the file digest, on real
// SQLCipher files.
#include "storage/backup.hpp"

#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "storage/items.hpp"
#include "storage/tests/rows_fixture.hpp"

namespace corvane::storage {
namespace {
namespace backup_test {

namespace fs = std::filesystem;
using testing::describe;
using testing::exec_ok;
using testing::test_key;
using testing::uuid;

// Checks Database::backup_to and file_sha256 against real files in a temporary folder. The usual
// path is to fill a vault, back it up, then inspect the copy's bytes, mode and folder, and reopen
// it with the right and a wrong key. Failures are provoked through the system itself: existing
// names, symlinks, a file size limit, a dead process id and a reader that holds the log. The
// fixture adds numbered items and turns a backup result into text that can be compared.
class BackupTest : public testing::RowsTest {
protected:
    void fill(int items) {
        for (int n = 1; n <= items; ++n)
            ASSERT_OK(db().save_local_item(item(n), nullptr, kReasonUserEdit));
    }
    // A success becomes a text of its own, so a backup that should have failed shows up as a
    // readable mismatch. The kind is checked with EXPECT, which lets the error text still be
    // returned and compared.
    std::string backup_text(const std::expected<void, StorageError>& result) {
        if (result) return "<success>";
        EXPECT_EQ(result.error().kind(), StorageError::Kind::Backup) << result.error().message();
        return result.error().text();
    }
};

// Bare names in a sorted set make two snapshots comparable, whatever order the directory is read
// in.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The mask keeps the setuid, setgid and sticky bits too, so a comparison with 0600 also rules
// those out.
unsigned permission_bits(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST_F(BackupTest, CopyIsPrivateVerifiedAndOpensWithTheSameKey) {
    common::LogCapture logs;
    fill(20);
    const fs::path copy = dir_.file("copy.db");
    ASSERT_OK(db().backup_to(copy));

    EXPECT_EQ(permission_bits(copy), 0600u);
    // An empty log means its pages have been moved into the main file. Without that, equal digests
    // on the next line would not show that the copy holds the latest items.
    EXPECT_EQ(fs::file_size(dir_.file("vault.db-wal")), 0u);
    EXPECT_EQ(file_sha256(copy).value(), file_sha256(dir_.file("vault.db")).value());
    EXPECT_TRUE(logs.contains(common::LogLevel::Info,
                              "Encrypted database backup completed to \"" + copy.string() + "\""));

    auto reopened = Database::open(copy, test_key(7), clock_);
    ASSERT_TRUE(reopened.has_value()) << describe(reopened);
    EXPECT_EQ(reopened->integrity_check().value(), true);
    EXPECT_EQ(reopened->list_items().value(), db().list_items().value());
    // Opening with another key has to fail, which shows that the successful open above depended on
    // the key.
    EXPECT_FALSE(Database::open(copy, test_key(8), clock_).has_value());

    ASSERT_OK(db().upsert_item(item(99)));  // the source stays open and usable
}

TEST_F(BackupTest, ExistingDestinationIsLeftAlone) {
    fill(2);
    const fs::path taken = dir_.file("taken.db");
    testing::write_bytes(taken, "keep me");
    // The vault's own path is among the destinations. It is refused because the file exists, with
    // the same message as any other taken name.
    for (const fs::path& destination : {taken, dir_.file("vault.db")}) {
        SCOPED_TRACE(destination.string());
        const auto before = testing::read_bytes(destination);
        EXPECT_EQ(backup_text(db().backup_to(destination)), "Create private backup: File exists");
        EXPECT_EQ(testing::read_bytes(destination), before);
    }
    // A missing parent folder is reported, not created.
    EXPECT_EQ(backup_text(db().backup_to(dir_.file("no-such-folder/copy.db"))),
              "Create private backup: No such file or directory");
}

TEST_F(BackupTest, LinkAtTheDestinationIsLeftAlone) {
    fill(2);
    testing::write_bytes(dir_.file("elsewhere.db"), "not yours");
    fs::create_symlink(dir_.file("elsewhere.db"), dir_.file("link.db"));
    fs::create_symlink(dir_.file("nowhere.db"), dir_.file("dangling.db"));
    // The second link points at nothing, so a check that follows links would find the name free.
    // Both must be refused by the link's own presence.
    for (const char* name : {"link.db", "dangling.db"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(backup_text(db().backup_to(dir_.file(name))),
                  "Create private backup: File exists");
        EXPECT_TRUE(fs::is_symlink(dir_.file(name)));
    }
    EXPECT_EQ(testing::read_text(dir_.file("elsewhere.db")), "not yours");
    // Creating the copy through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(dir_.file("nowhere.db")));
}

TEST_F(BackupTest, CopyFailingPartWayLeavesNothingBehind) {
    fill(200);
    ASSERT_OK(db().wal_checkpoint());  // the backup's own checkpoint then writes nothing
    // Taken after the checkpoint, so that a later difference can only come from the backup.
    const auto before = names_in(dir_.path());
    // The kernel refuses writes past half the vault's size (EFBIG, signal ignored).
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write fails
    // with EFBIG and the backup can report it.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = saved;
    // Half the size lets the copy begin and then fail on the way: a vault of 100,000 bytes would
    // be cut off at 50,000.
    capped.rlim_cur = fs::file_size(dir_.file("vault.db")) / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto result = db().backup_to(dir_.file("copy.db"));
    // The limit holds for the whole process, so it is lifted before any result is checked; the
    // retry below and later tests need to write full files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(backup_text(result), "Copy encrypted database: File too large");
    EXPECT_EQ(names_in(dir_.path()), before);
    ASSERT_OK(db().backup_to(dir_.file("copy.db")));  // and the name is free for a retry
}

TEST_F(BackupTest, TemporariesOfAKilledRunAreClearedByTheNext) {
    fill(2);
    const fs::path backups = dir_.file("backups");
    fs::create_directory(backups);
    // A process that is gone, as a run killed part-way would be.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit skips the exit handlers and does not flush the stdio buffers inherited from the test
    // process, so no output appears twice.
    if (gone == 0) ::_exit(0);
    // Until it is reaped, an ended child still holds its process id and would look alive to a
    // check by id.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // The name is built from a dot, the final name, the process id, a UUID and ".tmp". The id is
    // that of the reaped child.
    const std::string stale =
        ".vault_backup_1.db." + std::to_string(gone) + ".1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
    testing::write_bytes(backups / stale, "half a copy");
    // A neighbour that is not a temporary; it has to survive the clearing.
    testing::write_bytes(backups / "backup_meta.json", "[]");

    common::LogCapture logs;
    // The final name differs from the one in the stale file, so clearing is shown to cover
    // leftovers of other backups in the folder.
    ASSERT_OK(db().backup_to(backups / "vault_backup_2.db"));
    EXPECT_EQ(names_in(backups), (std::set<std::string>{"backup_meta.json", "vault_backup_2.db"}));
    EXPECT_TRUE(logs.contains(common::LogLevel::Info,
                              "Removed 1 unfinished backup files left by an earlier run"));
    // The killed run never took its final name, so a retry to it succeeds.
    ASSERT_OK(db().backup_to(backups / "vault_backup_1.db"));
}

TEST_F(BackupTest, SourceSpelledDifferentlyIsRefusedAndRemoved) {
    fill(2);
    // The open connection keeps the file; its name is free for a new one.
    fs::rename(dir_.file("vault.db"), dir_.file("moved.db"));
    const std::string folder = dir_.path().string();
    // The spellings all lead to the vault's old path. Since the file was renamed, creating it no
    // longer fails with "File exists", and the refusal has to come from the comparison with the
    // source.
    for (const std::string& spelling :
         {folder + "//vault.db", folder + "/./vault.db", folder + "/vault.db"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(backup_text(db().backup_to(spelling)),
                  "Backup destination must differ from source database");
        // The file created for the attempt must be gone again, which also frees the name for the
        // next spelling.
        EXPECT_FALSE(fs::exists(dir_.file("vault.db")));
    }
}

TEST_F(BackupTest, BusyCheckpointCreatesNothing) {
    fill(2);
    // A reader holding the log keeps the truncating checkpoint busy.
    Database reader = testing::adopt_raw(dir_.file("vault.db"), test_key(7));
    exec_ok(reader, "BEGIN");
    // In SQLite a plain BEGIN takes no lock yet. It is this first read that starts the reader's
    // snapshot and holds the log.
    ASSERT_TRUE(reader.query_one("SELECT count(*) FROM vault_items",
                                 [](const Row& row) { return row.get_int64(0); }));
    // Adds to the log after the reader's snapshot was taken, so the checkpoint cannot finish while
    // that reader is open.
    ASSERT_OK(db().upsert_item(item(50)));
    sqlite3_busy_timeout(db().connection(), 0);  // fail at once instead of waiting out the readers

    auto result = db().backup_to(dir_.file("copy.db"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Backup);
    EXPECT_TRUE(result.error().text().starts_with("WAL checkpoint remained busy"))
        << result.error().text();
    EXPECT_FALSE(fs::exists(dir_.file("copy.db")));
    exec_ok(reader, "ROLLBACK");
}

TEST_F(BackupTest, DatabaseWithoutAFileIsCopiedThroughTheEngine) {
    common::LogCapture logs;
    auto memory = Database::open_or_create(":memory:", test_key(3), clock_);
    ASSERT_TRUE(memory.has_value()) << describe(memory);
    for (int n = 1; n <= 5; ++n)
        ASSERT_OK(memory->save_local_item(item(n), nullptr, kReasonUserEdit));

    const fs::path copy = dir_.file("memory-copy.db");
    ASSERT_OK(memory->backup_to(copy));
    EXPECT_EQ(permission_bits(copy), 0600u);
    // The wording lacks "Encrypted database", unlike the message for a vault with a file, so this
    // also shows which way the copy was made.
    EXPECT_TRUE(
        logs.contains(common::LogLevel::Info, "Backup completed to \"" + copy.string() + "\""));

    auto reopened = Database::open(copy, test_key(3), clock_);
    ASSERT_TRUE(reopened.has_value()) << describe(reopened);
    EXPECT_EQ(reopened->integrity_check().value(), true);
    EXPECT_EQ(reopened->list_items().value().size(), 5u);
    EXPECT_FALSE(Database::open(copy, test_key(4), clock_).has_value());

    // The rule against existing destinations holds on this path as well.
    EXPECT_EQ(backup_text(memory->backup_to(copy)), "Create private backup: File exists");
}

TEST_F(BackupTest, EngineCopyFollowsTheCurrentKeyAndTheMovedHandle) {
    auto opened = Database::open_or_create(":memory:", test_key(3), clock_);
    ASSERT_TRUE(opened.has_value()) << describe(opened);
    ASSERT_OK(opened->save_local_item(item(1), nullptr, kReasonUserEdit));
    // The key changes after opening, so a copy made with the key first given to open_or_create
    // would fail the reopen below.
    ASSERT_OK(opened->rekey(test_key(5)));
    // The key travels with the handle, not with the object it was opened into.
    Database moved = std::move(*opened);

    const fs::path copy = dir_.file("rekeyed-copy.db");
    ASSERT_OK(moved.backup_to(copy));
    auto reopened = Database::open(copy, test_key(5), clock_);
    ASSERT_TRUE(reopened.has_value()) << describe(reopened);
    EXPECT_EQ(reopened->list_items().value(), moved.list_items().value());
    // The key from before the rekey must not open the copy.
    EXPECT_FALSE(Database::open(copy, test_key(3), clock_).has_value());
}

TEST(FileSha256Test, DigestsWholeFilesAndReportsMissingOnes) {
    testing::TempDir dir;
    // Larger than one read chunk, so the digest spans several reads.
    std::string contents(65'536 * 2 + 17, 'a');
    // The contents are 131,089 bytes long; the 17 odd bytes keep the length off a multiple of
    // 65,536, so a short last read is covered too.
    testing::write_bytes(dir.file("big"), contents);
    const auto digest = file_sha256(dir.file("big"));
    ASSERT_TRUE(digest.has_value()) << describe(digest);
    EXPECT_EQ(common::hex_encode(*digest),
              sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                   contents.size())));

    testing::write_bytes(dir.file("abc"), "abc");
    // A fixed digest guards against a mistake shared by file_sha256 and sha256_hex, which the
    // comparison above would not notice.
    EXPECT_EQ(common::hex_encode(file_sha256(dir.file("abc")).value()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto missing = file_sha256(dir.file("missing"));
    ASSERT_FALSE(missing);
    // message() puts "Backup error: " before the text, while backup_text() above compares text(),
    // which has no such prefix.
    EXPECT_EQ(missing.error().message(),
              "Backup error: Open backup for verification: No such file or directory");
}

}  // namespace backup_test
}  // namespace
}  // namespace corvane::storage
