// The backup module against a real vault in a temporary data folder, on a fake clock: the
// registry as stored (read, refused, written), the checks on a named backup, creation
// with its parents and protection, retention over a simulated year, the due rule, the
// restore with its safety snapshot, and a restore killed at every step in a child
// process, after which the vault opens with the old content or the restored one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/services/backup.hpp"
#include "desktop/services/backup_create.hpp"
#include "desktop/services/backup_restore.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop {
namespace {
namespace backup_test {

namespace fs = std::filesystem;
using backup::BackupMeta;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Sixty-four lowercase hex digits, so it passes the check on a checksum's form. Tests that need a
// checksum to match a real file take it from the record make() returns.
constexpr std::string_view kSha =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

common::Timestamp at(std::string_view rfc3339) { return common::parse_rfc3339(rfc3339).value(); }

// Sets just the three texts. The item count, the account snapshot and the safety block keep their
// defaults, so a test adds only the fields its case is about.
BackupMeta record_of(std::string filename, std::string sha256, std::string created_at) {
    BackupMeta record;
    record.filename = std::move(filename);
    record.sha256 = std::move(sha256);
    record.created_at = std::move(created_at);
    return record;
}

// A read that succeeds where a refusal was expected gives a marker text, so the comparison fails
// with a readable message instead of asking a good result for its error.
std::string error_of(const backup::Result<std::vector<BackupMeta>>& result) {
    return result ? std::string("(no error)") : result.error();
}

// The session starts without a database: a test that works only on the registry never calls
// open(), and one that creates backups must call it first. Restores builds on the same fixture.
class Backups : public ::testing::Test {
protected:
    // Only the account file exists at the start; the database first appears in open().
    void SetUp() override { write_account("device-old"); }
    void TearDown() override { session_.lock(); }

    fs::path backups() const { return dir_ / "backups"; }

    // Restores::vault() calls this again on a database that already holds items, so it has to keep
    // what is in the file. The same `key_` is used each time, which is why a restored copy opens
    // too. A failed assertion here leaves only this helper, and the calling test runs on.
    void open() {
        session_.set_v1_keys(account_.material);
        session_.set_db(core::testing::create_database(dir_ / "vault.db", key_, session_.clock()));
        ASSERT_TRUE(session_.unlock_with_session(account_.opened()));
    }

    // The account file, with a biometric copy that no backup may carry.
    void write_account(std::string device) {
        // The device id is the one field that differs between calls. The restore tests use it to
        // tell which account file is in place.
        core::account::AccountMeta meta;
        meta.email = account_.email;
        meta.enc_symmetric_key = {1, 2, 3};
        meta.kdf_params = account_.params;
        meta.created_at = "2024-01-02T03:04:05Z";
        meta.device_id = std::move(device);
        meta.biometric_enc_symmetric_key = std::vector<std::uint8_t>{7, 7};
        meta.biometric_enc_db_key = std::vector<std::uint8_t>{8, 8};
        ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
    }

    // A failure is recorded and an empty record comes back, so the test goes on. The clock moves
    // after each backup because file names carry the time to the millisecond: after
    // "..._090000_000" the next is "..._090000_001", and without the step the second backup would
    // be refused for an existing target.
    BackupMeta make(backup::BackupOrigin origin = backup::BackupOrigin::Manual) {
        auto made = backup::create_backup_with_origin(session_, dir_, origin);
        EXPECT_TRUE(made) << made.error();
        clock_->advance_nanos(1'000'000);  // the next stamp is a millisecond later
        return made.value_or(BackupMeta{});
    }

    // For tests whose registry is readable. Those that expect a refusal call read_meta_at
    // themselves and look at its error.
    std::vector<BackupMeta> registry() { return backup::read_meta_at(backups()).value(); }
    // Keeps the registry's own order, which is newest first once retention has run; tests that
    // don't care about order copy it into a set.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& r : registry()) out.push_back(r.filename);
        return out;
    }
    // Every file of the backup folder beside the registry.
    std::set<std::string> files() {
        // A set, because a directory is listed in no particular order. The iterator throws when
        // the folder is missing, so a passing call also shows that the backup folder exists.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(backups())) {
            const auto name = entry.path().filename().string();
            if (name != backup::kMetaFileName) out.insert(name);
        }
        return out;
    }

    std::vector<std::string> item_names() {
        std::vector<std::string> out;
        const auto items = session_.read_decrypted_items(true).value();
        for (const auto& item : items) out.emplace_back(item.name.view());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are built in this order and destroyed in reverse. `dir_` takes its path from
    // `temp_`, `session_` takes `clock_`, and the session goes first at the end, while the folder
    // is still there.
    common::testing::TempDir temp_{"backups"};
    fs::path dir_ = temp_.path();
    // One clock shared by the test and the session: moving it here moves the stamps and creation
    // times of the next backup.
    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(at("2024-05-01T09:00:00Z"));
    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(41);
    core::session::SessionHandle session_{clock_};
};

// A registry record as text, with `extra` inside its object.
std::string record_text(std::string_view filename, std::string_view extra = "") {
    // The name goes through the JSON writer so that a quote or a zero byte in it is escaped and
    // reaches the reader's name check instead of breaking the syntax. The checksum and time are
    // well formed, which leaves the name or `extra` as the only possible reason for a refusal.
    std::string text = R"({"filename":)" + common::json::write(std::string(filename)) +
                       R"(,"sha256":")" + std::string(kSha) +
                       R"(","created_at":"2024-05-01T09:00:00+00:00","item_count":3)";
    // `extra` is a list of members without braces, such as "safety":{...}. The comma is added only
    // with it, since a trailing comma is not valid JSON.
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// A missing folder and a missing file both read as an empty registry. A file that is there but bad
// is an error, and no part of it is returned.
TEST_F(Backups, RegistryIsReadWithItsDefaultsAndRefusedWhole) {
    EXPECT_TRUE(backup::read_meta_at(backups()).value().empty());  // no folder
    fs::create_directories(backups());
    EXPECT_TRUE(backup::read_meta_at(backups()).value().empty());  // no file

    struct Case {
        std::string text;
        std::string error;  // empty: read; ends in "*": a prefix
    };
    // Fits the database "vault_backup_A.db" and no other name: the cases below pair it once with
    // A, which is read, and once with B, which is refused.
    const std::string acct =
        R"("account_filename":"vault_backup_A.account.json","account_sha256":")" +
        std::string(kSha) + "\"";
    // None of the backups named here exist on disk, so the reader judges the text alone and does
    // not look for the files. The zero-byte name is built with its length, 6, because a plain
    // literal would end at the "a" and be an ordinary name. Version 1 needs a verification time,
    // and version 2 is refused whatever else the record holds.
    const std::vector<Case> cases = {
        {"[]", ""},
        {" [ ] \n\t", ""},
        {"[] x", "Parse meta: *"},
        {"[" + record_text("vault_backup_A.db") + "]", ""},
        {R"([{"filename":"vault_backup_A.db","created_at":"x","item_count":1}])",
         "Parse meta: missing field `sha256`*"},
        {"[" + record_text("vault_backup_A.db", R"("safety":{"verification_version":2})") + "]",
         "Backup verification metadata is newer than this app supports"},
        {"[" + record_text("vault_backup_A.db", R"("safety":{"verification_version":1})") + "]",
         "Verified backup is missing verification time"},
        {"[" + record_text("../x.db") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text("a/b.db") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text("x.db/") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text(".") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text("..") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text("") + "]", "Invalid file name in backup metadata"},
        {"[" + record_text(std::string("a\0b.db", 6)) + "]",
         "Invalid file name in backup metadata"},
        {R"([{"filename":"vault_backup_A.db","sha256":"abc","created_at":"x","item_count":1}])",
         "Invalid backup SHA-256"},
        {"[" +
             record_text("vault_backup_A.db",
                         R"("account_filename":"vault_backup_A.account.json")") +
             "]",
         "Incomplete account snapshot metadata"},
        {"[" + record_text("vault_backup_A.db", acct) + "]", ""},
        {"[" + record_text("vault_backup_B.db", acct) + "]",
         "Account snapshot filename does not match database backup"},
        {"[" + record_text("vault_backup_A.db", R"("safety":{"parent_sha256":"zz"})") + "]",
         "Invalid backup SHA-256"},
        // The first bad record refuses the good ones around it.
        {"[" + record_text("vault_backup_A.db") + "," + record_text("..") + "]",
         "Invalid file name in backup metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(backups() / "backup_meta.json", c.text);
        const auto read = backup::read_meta_at(backups());
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else if (c.error.ends_with('*')) {
            // Drops the star and compares the rest: "Parse meta: *" asks for an error that starts
            // with "Parse meta: ". What follows is the parser's own wording, which the test leaves
            // open.
            EXPECT_TRUE(error_of(read).starts_with(c.error.substr(0, c.error.size() - 1)))
                << error_of(read);
        } else {
            EXPECT_EQ(error_of(read), c.error);
        }
    }

    // No `safety`: unverified, unprotected, not automatic, counts 0; unknown keys and nulls
    // in optional texts are ignored.
    write_file(backups() / "backup_meta.json",
               "[" +
                   record_text("vault_backup_A.db",
                               R"("future":1,"account_filename":null,"account_sha256":null)") +
                   "]");
    const auto read = backup::read_meta_at(backups()).value();
    ASSERT_EQ(read.size(), 1u);
    // Compares the whole block with a default one, so each field of it is covered, not just those
    // named above.
    EXPECT_EQ(read[0].safety, backup::BackupSafety{});
    EXPECT_FALSE(read[0].account_filename);
}

TEST_F(Backups, AnUnreadableRegistryIsAnErrorAndNoBackupWritesOverIt) {
    open();
    // A registry that cannot be read (here a folder in its place) is never an empty one.
    fs::create_directories(backups() / "backup_meta.json");
    // A folder at the registry's path makes the read fail for every user, whereas removing the
    // read permission would not stop a test run as root. Were this taken for an empty registry,
    // the next write would drop the records of all existing backups.
    EXPECT_EQ(error_of(backup::list_backups(dir_)), "Read meta: Is a directory (os error 21)");
    const auto made =
        backup::create_backup_with_origin(session_, dir_, backup::BackupOrigin::Manual);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Read meta: Is a directory (os error 21)");
    // The folder standing in for the registry is still there, so the failed backup did not replace
    // it.
    EXPECT_TRUE(fs::is_directory(backups() / "backup_meta.json"));
    EXPECT_EQ(files(), (std::set<std::string>{}));  // the verified copy is removed again
    EXPECT_EQ(backup::cleanup_old_backups_at(backups(), clock_->now()).error(),
              "Read meta: Is a directory (os error 21)");

    // A backup folder that is a file.
    fs::remove_all(backups());
    // Now the parent of the registry is a plain file. That is a different error from a missing
    // folder, which reads as empty.
    write_file(backups(), "not a folder");
    EXPECT_EQ(error_of(backup::list_backups(dir_)), "Read meta: Not a directory (os error 20)");
    EXPECT_EQ(read_file(backups()), "not a folder");
}

// Compares the file byte for byte: two-space indentation, a fixed order of members, and
// `is_protected` stored under the key "protected". Optional values that are not set are left out,
// not written as null, and an empty registry is the compact "[]".
TEST_F(Backups, RegistryIsWrittenInItsStoredLayout) {
    ASSERT_TRUE(backup::write_meta(backups(), {}));
    EXPECT_EQ(read_file(backups() / "backup_meta.json"), "[]");
    EXPECT_EQ(mode_of(backups() / "backup_meta.json"), 0600u);

    BackupMeta record =
        record_of("vault_backup_A.db", std::string(kSha), "2024-05-01T09:00:00+00:00");
    record.item_count = 3;
    record.safety.is_protected = true;
    ASSERT_TRUE(backup::write_meta(backups(), std::vector{record}));
    EXPECT_EQ(read_file(backups() / "backup_meta.json"),
              "[\n"
              "  {\n"
              "    \"filename\": \"vault_backup_A.db\",\n"
              "    \"sha256\": \"" +
                  std::string(kSha) +
                  "\",\n"
                  "    \"created_at\": \"2024-05-01T09:00:00+00:00\",\n"
                  "    \"item_count\": 3,\n"
                  "    \"safety\": {\n"
                  "      \"verification_version\": 0,\n"
                  "      \"deleted_item_count\": 0,\n"
                  "      \"folder_count\": 0,\n"
                  "      \"independent_version_count\": 0,\n"
                  "      \"protected\": true,\n"
                  "      \"weekly_checkpoint\": false,\n"
                  "      \"automatic\": false\n"
                  "    }\n"
                  "  }\n"
                  "]");
    // Reading the text back gives an equal record, so the members left out return as unset.
    EXPECT_EQ(registry(), std::vector{record});
}

// Covers two stages: the form of the name and the checksum, then the lookup in the registry.
TEST_F(Backups, NamedBackupsAreCheckedBeforeAndAgainstTheRegistry) {
    fs::create_directories(backups());
    // Two records share one file name. The lookup takes the newer by creation time, so only the
    // "b" checksum is accepted and the older record's "a" counts as a mismatch.
    BackupMeta older =
        record_of("vault_backup_A.db", std::string(64, 'a'), "2024-05-01T09:00:00+00:00");
    BackupMeta newer = older;
    newer.sha256 = std::string(64, 'b');
    newer.created_at = "2024-05-02T09:00:00+00:00";
    ASSERT_TRUE(backup::write_meta(backups(), std::vector{older, newer}));
    // Shortens a match to the first digit of the stored checksum, enough to tell the "a" record
    // from the "b" one; a refusal gives its error text.
    const auto check = [&](std::string_view name, std::string_view sha) {
        auto found = backup::validate_registered_backup_at(backups(), name, sha);
        return found ? "sha " + found->sha256.substr(0, 1) : found.error();
    };
    EXPECT_EQ(check("vault_backup_A.db", std::string(64, 'B')), "sha b");  // newest, any case
    EXPECT_EQ(check("vault_backup_A.db", std::string(64, 'a')),
              "Backup checksum does not match metadata");
    EXPECT_EQ(check("vault_backup_C.db", std::string(64, 'a')),
              "Backup is not registered in metadata");
    EXPECT_EQ(check("vault_backup_A.db", "abc"), "Invalid backup SHA-256");
    // A name with a path in it fails an earlier and more general check than "backup.db" below,
    // which is a plain name but lacks the form of a backup's name. Hence the two different
    // messages.
    EXPECT_EQ(check("../vault_backup_A.db", kSha), "Invalid file name in backup metadata");
    // Refused by its form before the registry is read: even an unreadable one.
    fs::remove(backups() / "backup_meta.json");
    fs::create_directories(backups() / "backup_meta.json");
    // The registry is a folder at this point, so any attempt to read it would give a "Read meta"
    // error. Getting the filename error shows which check runs first.
    EXPECT_EQ(check("backup.db", kSha), "Invalid backup filename");
    EXPECT_EQ(check("vault_backup_A.json", kSha), "Invalid backup filename");

    // Two records of equal time list in registry order.
    fs::remove_all(backups());
    BackupMeta twin = older;
    twin.filename = "vault_backup_B.db";
    // Stored as A, B, then the newer A. The list puts the newer one first and leaves A before B,
    // because the sort by time must not swap records of equal time.
    ASSERT_TRUE(backup::write_meta(backups(), std::vector{older, twin, newer}));
    const auto listed = backup::list_backups(dir_).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].sha256, newer.sha256);
    EXPECT_EQ(listed[1].filename, "vault_backup_A.db");
    EXPECT_EQ(listed[2].filename, "vault_backup_B.db");
}

TEST_F(Backups, BackupsChainToTheirParentsAndTheFirstIsProtected) {
    open();
    ASSERT_TRUE(
        session_.save_item(core::testing::login("Mail", "https://example.com", clock_->now())));
    // Saved and then deleted, so that the backup holds one live and one deleted item. The two are
    // counted apart: `item_count` is 1, not 2.
    auto trashed = core::testing::login("Old", "https://example.com", clock_->now());
    ASSERT_TRUE(session_.save_item(trashed));
    ASSERT_TRUE(session_.delete_item(trashed.id));

    const BackupMeta first = make();
    // The stamp in both names is the fake clock's start, 09:00:00.000 UTC, and the database and
    // its account snapshot share it.
    EXPECT_EQ(first.filename, "vault_backup_20240501_090000_000.db");
    EXPECT_EQ(first.account_filename, "vault_backup_20240501_090000_000.account.json");
    EXPECT_EQ(first.created_at, "2024-05-01T09:00:00+00:00");
    EXPECT_EQ(first.safety.verified_at, first.created_at);
    EXPECT_EQ(first.item_count, 1u);
    EXPECT_EQ(first.safety.deleted_item_count, 1u);
    EXPECT_EQ(first.safety.verification_version, 1u);
    EXPECT_TRUE(first.safety.is_protected);
    EXPECT_FALSE(first.safety.weekly_checkpoint);  // protected: never a checkpoint
    EXPECT_FALSE(first.safety.parent_sha256);
    EXPECT_FALSE(first.safety.automatic);
    // The stored checksum is that of the file in its final place, read back whole.
    EXPECT_EQ(first.sha256,
              backup::sha256_hex(backup::read_whole_file(backups() / first.filename).value()));
    EXPECT_EQ(mode_of(backups() / first.filename), 0600u);
    EXPECT_EQ(mode_of(backups() / *first.account_filename), 0600u);
    // The snapshot is the account without its biometric copies.
    const auto snapshot = common::json::read<core::account::AccountMeta>(
                              read_file(backups() / *first.account_filename))
                              .value();
    // The account file on disk is the source of the snapshot: its device id is the one SetUp
    // wrote.
    EXPECT_EQ(snapshot.device_id, "device-old");
    EXPECT_FALSE(snapshot.biometric_enc_symmetric_key);
    EXPECT_FALSE(snapshot.biometric_enc_db_key);
    EXPECT_EQ(
        *first.account_sha256,
        backup::sha256_hex(backup::read_whole_file(backups() / *first.account_filename).value()));

    // Made one millisecond later. A protected backup exists by now, so this one is left
    // unprotected, and as the newest unprotected one of its week it becomes the checkpoint.
    const BackupMeta second = make(backup::BackupOrigin::Scheduled);
    EXPECT_FALSE(second.safety.is_protected);
    EXPECT_EQ(second.safety.parent_sha256, first.sha256);
    EXPECT_TRUE(second.safety.weekly_checkpoint);
    EXPECT_TRUE(second.safety.automatic);
    // Retention wrote the registry newest first.
    EXPECT_EQ(registry(), (std::vector{second, first}));

    // Protecting and releasing changes that one flag only, in place.
    const auto released = backup::set_backup_protected(dir_, first.filename, first.sha256, false);
    // The request names a backup by file name and checksum together, as a restore does.
    ASSERT_TRUE(released) << released.error();
    BackupMeta expected = first;
    expected.safety.is_protected = false;
    EXPECT_EQ(*released, expected);
    EXPECT_EQ(registry(), (std::vector{second, expected}));
    EXPECT_EQ(backup::set_backup_protected(dir_, "vault_backup_x.db", first.sha256, true).error(),
              "Backup is not registered in metadata");
    // With none protected, the next backup is.
    const BackupMeta third = make();
    EXPECT_TRUE(third.safety.is_protected);
    EXPECT_EQ(third.safety.parent_sha256, second.sha256);
}

// Index 0 is protected and does not use up one of the five places. The others, 1 to 6, are one too
// many, so index 1 goes.
TEST_F(Backups, SevenBackupsInOneDayKeepTheFirstAndTheFiveNewest) {
    open();
    std::vector<BackupMeta> made;
    for (int i = 0; i < 7; ++i) {
        made.push_back(make());
        clock_->advance_nanos(3'600'000'000'000);  // an hour
    }
    EXPECT_EQ(names(),
              (std::vector<std::string>{made[6].filename, made[5].filename, made[4].filename,
                                        made[3].filename, made[2].filename, made[0].filename}));
    EXPECT_FALSE(files().contains(made[1].filename));
    EXPECT_FALSE(files().contains(*made[1].account_filename));
    // Six backups are left, each with a database and an account snapshot: 6 * 2 = 12.
    EXPECT_EQ(files().size(), 12u);
    const auto kept = registry();
    // All seven fall into one week, from 09:00 to 15:00 of the same day, and a week has one
    // checkpoint. Each new backup takes the flag over from the one before, so only the newest
    // still has it.
    EXPECT_TRUE(kept[0].safety.weekly_checkpoint);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_FALSE(kept[i].safety.weekly_checkpoint);
}

// A backup every day for a year that has 53 ISO weeks (2020-W53 runs from 28 December to
// 3 January): after each one the folder holds exactly the first backup (protected), the
// five newest and the newest of each of the last eight Monday-to-Sunday weeks, and the
// registry names exactly the files there.
TEST_F(Backups, RetentionOverASimulatedYearKeepsTheGenerations) {
    open();
    ASSERT_TRUE(
        session_.save_item(core::testing::login("Mail", "https://example.com", clock_->now())));
    // Starting on a Monday lets the test work out weeks by plain division. It needs no ISO week
    // arithmetic of its own and so checks the module's independently.
    const common::Timestamp start = at("2020-06-01T03:00:00Z");  // a Monday
    std::vector<std::string> made;
    for (std::size_t day = 0; day < 366; ++day) {
        // Sets the time outright for each day, which also cancels the millisecond make() adds;
        // otherwise the offsets would pile up.
        clock_->set({start.seconds + static_cast<std::int64_t>(day) * 86'400, 0});
        made.push_back(make().filename);

        // Days are counted from the Monday of the start: day d is in week d / 7.
        std::set<std::string> expected{made[0]};
        // `back < day` keeps day 0 out of the five newest, as it is held by its protection. On day
        // 3 this adds days 3, 2 and 1; on day 6 it adds 6 down to 2, and day 1 has no place left.
        for (std::size_t back = 0; back < 5 && back < day; ++back)
            expected.insert(made[day - back]);
        const std::size_t week = day / 7;
        // Runs from the current week down through at most eight weeks and stops at week 0. In week
        // 10 the body sees w = 10 down to 3: 3 + 8 = 11 is above 10, while 2 + 8 = 10 is not.
        for (std::size_t w = week + 1; w-- > 0 && w + 8 > week;) {
            // A past week is represented by its Sunday, day w * 7 + 6. The current week may not
            // have reached its Sunday, so the newest there is today: on day 9, week 1 gives min(9,
            // 13) = 9.
            const std::size_t newest = std::min(day, w * 7 + 6);
            if (newest >= 1) expected.insert(made[newest]);  // day 0 is the protected one
        }
        const auto listed = names();
        const std::set<std::string> registered(listed.begin(), listed.end());
        // Asserted, not just expected: each day builds on the folder of the day before, so the
        // first wrong day ends the test and is named.
        ASSERT_EQ(registered, expected) << "day " << day;
        std::set<std::string> on_disk;
        for (const auto& name : files()) {
            if (name.ends_with(".db")) on_disk.insert(name);
        }
        ASSERT_EQ(on_disk, expected) << "day " << day;
        // Two files for each kept backup, so no account snapshot outlives its database.
        ASSERT_EQ(files().size(), 2 * expected.size()) << "day " << day;
    }
    // The checkpoints of the last day: today's backup and the Sunday of each of the seven
    // weeks before it.
    std::set<std::string> checkpoints;
    for (const auto& record : registry()) {
        if (record.safety.weekly_checkpoint) checkpoints.insert(record.filename);
    }
    // 365 / 7 is 52 with one day over, so the last backup is a Tuesday. The Sundays are those of
    // weeks 45 to 51, days 321 to 363, which makes eight checkpoints with today's.
    const std::size_t last = 365, week = last / 7;
    std::set<std::string> sundays{made[last]};
    for (std::size_t w = week - 7; w < week; ++w) sundays.insert(made[w * 7 + 6]);
    EXPECT_EQ(checkpoints, sundays);
}

TEST_F(Backups, IsoWeeksBelongToTheYearOfTheirThursday) {
    // The edges on both sides of New Year. 3 January 2021 is a Sunday whose Thursday was 31
    // December, so it is still 2020-W53, and one second later 2021-W01 begins. 30 December 2024 is
    // a Monday whose Thursday is 2 January, so it already belongs to 2025.
    const struct {
        std::string_view day;
        backup::IsoWeek week;
    } cases[] = {
        {"2020-12-31T12:00:00Z", {2020, 53}}, {"2021-01-03T23:59:59Z", {2020, 53}},
        {"2021-01-04T00:00:00Z", {2021, 1}},  {"2024-12-30T00:00:00Z", {2025, 1}},
        {"2008-12-29T00:00:00Z", {2009, 1}},  {"2010-01-03T00:00:00Z", {2009, 53}},
        {"2024-05-01T09:00:00Z", {2024, 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        EXPECT_EQ(backup::iso_week_of(at(c.day)), c.week);
    }
    // The fraction is cut, not rounded: .042817 gives 042, where rounding would give 043.
    EXPECT_EQ(backup::backup_stamp(at("2025-06-01T14:30:05.042817Z")), "20250601_143005_042");
}

TEST_F(Backups, AScheduledBackupIsDueADayAfterTheNewestVerifiedOne) {
    const common::Timestamp now = at("2024-05-02T12:00:00Z");
    // Every record has the same name and checksum; only the creation time and the verification
    // version decide the rule.
    const auto record = [](std::string created, std::uint32_t version) {
        BackupMeta r = record_of("vault_backup_A.db", std::string(kSha), std::move(created));
        r.safety.verification_version = version;
        return r;
    };
    // A creation time that cannot be parsed, or one too far ahead of the clock, must not hold
    // backups back, so both count as no backup at all. In the last case 02:00 at +02:00 is
    // midnight UTC, twelve hours ago; it stands second in the list, so neither the offset nor the
    // order may be ignored.
    const struct {
        std::vector<BackupMeta> records;
        bool due;
    } cases[] = {
        {{}, true},
        {{record("2024-05-01T12:00:00+00:00", 1)}, true},   // 24 hours to the second
        {{record("2024-05-01T12:01:00+00:00", 1)}, false},  // 23 h 59 min
        {{record("2024-05-02T11:00:00+00:00", 0)}, true},   // unverified never counts
        {{record("not a time", 1)}, true},
        {{record("2024-05-02T12:10:00+00:00", 1)}, true},   // ten minutes ahead: ignored
        {{record("2024-05-02T12:05:00+00:00", 1)}, false},  // five minutes ahead counts
        {{record("2024-04-01T00:00:00+00:00", 1), record("2024-05-02T02:00:00+02:00", 1)}, false},
    };
    for (const auto& c : cases) {
        // The message prints the time of the case's last record, which is what tells the cases
        // apart.
        EXPECT_EQ(backup::automatic_backup_is_due(c.records, now), c.due)
            << (c.records.empty() ? "none" : c.records.back().created_at);
    }
}

TEST_F(Backups, FailedBackupsLeaveNothingOfTheirOwnAndNeverTouchAnother) {
    // Locked: nothing written.
    auto locked = backup::create_backup_with_origin(session_, dir_, backup::BackupOrigin::Manual);
    EXPECT_EQ(locked.error(), "Backup validation failed: Not unlocked");
    // The folder is empty but present: files() would throw without it.
    EXPECT_EQ(files(), (std::set<std::string>{}));

    open();
    // A registry that does not parse: refused after the verified copy, which goes again.
    write_file(backups() / "backup_meta.json", "[{");
    auto unparsable =
        backup::create_backup_with_origin(session_, dir_, backup::BackupOrigin::Manual);
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("Parse meta: ")) << unparsable.error();
    EXPECT_EQ(files(), (std::set<std::string>{}));
    // The damaged text stays as it was, so whatever can still be recovered from it is not lost.
    EXPECT_EQ(read_file(backups() / "backup_meta.json"), "[{");
    fs::remove(backups() / "backup_meta.json");

    // Two backups in one millisecond: the second is refused and the first stays whole.
    const BackupMeta first = make();
    // Takes back the millisecond that make() added, so the next backup gets the stamp of `first`
    // and with it the same file names.
    clock_->advance_nanos(-1'000'000);
    const auto before = read_file(backups() / first.filename);
    auto twin = backup::create_backup_with_origin(session_, dir_, backup::BackupOrigin::Manual);
    EXPECT_EQ(twin.error(), "Backup target already exists; refusing to overwrite it");
    EXPECT_EQ(read_file(backups() / first.filename), before);
    // The refused backup cleans up after itself, but the files under that name belong to `first`
    // and have to survive the cleanup.
    EXPECT_EQ(files(), (std::set<std::string>{first.filename, *first.account_filename}));
    EXPECT_EQ(registry(), std::vector{first});

    // A stale pending copy of this stamp is replaced.
    clock_->advance_nanos(5'000'000);
    // Read before make(), which moves the clock on; taken afterwards it would not be the stamp the
    // backup used.
    const std::string stamp = backup::backup_stamp(clock_->now());
    write_file(backups() / (".vault_backup_" + stamp + ".db.pending"), "stale");
    const BackupMeta after = make();
    EXPECT_FALSE(files().contains(".vault_backup_" + stamp + ".db.pending"));
    EXPECT_EQ(after.filename, "vault_backup_" + stamp + ".db");
}

// The name "backup_meta.json" is a plain file name, so the registry reader accepts it. The
// stricter form of a backup's name is checked when retention is about to delete, as the different
// error text shows.
TEST_F(Backups, RetentionDeletesOnlyTheFilesBackupsMake) {
    open();
    const BackupMeta first = make();
    // A record naming the registry itself, long unprotected: retention would delete it.
    BackupMeta hostile = first;
    hostile.filename = "backup_meta.json";
    hostile.account_filename.reset();
    hostile.account_sha256.reset();
    hostile.safety.is_protected = false;
    hostile.created_at = "2000-01-01T00:00:00+00:00";
    std::vector<BackupMeta> records{first, hostile};
    // Five unprotected backups from 10:00 to 10:04 fill the five newest places and `first` is
    // protected. The record from the year 2000 is left over, too old for a weekly checkpoint, and
    // so becomes the one to delete.
    for (int i = 0; i < 5; ++i) {
        BackupMeta other = first;
        other.filename = "vault_backup_" + std::to_string(i) + ".db";
        other.account_filename = "vault_backup_" + std::to_string(i) + ".account.json";
        other.created_at = "2024-05-01T10:0" + std::to_string(i) + ":00+00:00";
        other.safety.is_protected = false;
        records.push_back(other);
    }
    ASSERT_TRUE(backup::write_meta(backups(), records));
    const auto text = read_file(backups() / "backup_meta.json");
    EXPECT_EQ(backup::cleanup_old_backups_at(backups(), clock_->now()).error(),
              "Invalid backup filename");
    // The refusal comes before the registry is rewritten, so no record is lost either.
    EXPECT_EQ(read_file(backups() / "backup_meta.json"), text);
}

// The vault as a restore leaves it: the items it opens with and the device its account
// file names.
struct Vault {
    // One member comes from the database and one from the account file. A restore that replaced
    // only one of the two gives a mix that equals neither kOld nor kRestored.
    std::vector<std::string> items;
    std::string device;
    bool operator==(const Vault&) const = default;
};

// Both states are built so that every part differs, the items as well as the device id, and either
// file can be told apart by its content.
class Restores : public Backups {
protected:
    // The old vault (one item, "device-old") with a backup of an earlier state ("Backup
    // item", "device-backup"); the session is closed, as a restore needs it.
    BackupMeta prepare() {
        // The order matters: the backup must be made after the item and the "device-backup"
        // account are in place and before both are replaced. The account is changed on disk only,
        // which is enough because a backup copies the file.
        open();
        EXPECT_TRUE(session_.save_item(
            core::testing::login("Backup item", "https://example.com", clock_->now())));
        write_account("device-backup");
        const BackupMeta made = make();
        const auto items = session_.read_decrypted_items(true).value();
        for (const auto& item : items) EXPECT_TRUE(session_.delete_item(item.id));
        EXPECT_TRUE(session_.save_item(
            core::testing::login("Live item", "https://example.com", clock_->now())));
        write_account("device-old");
        session_.lock();
        // Kept as bytes, biometric copies included, so that later checks can demand the very same
        // file and not just equal fields.
        old_account_ = read_file(dir_ / "account.json");
        return made;
    }

    // Opens the vault as a user would and closes it again, since a restore needs the session
    // closed. A deleted item is not listed: the old vault gives only "Live item", although "Backup
    // item" was deleted in the same database.
    Vault vault() {
        open();
        std::vector<std::string> live;
        const auto items = session_.read_decrypted_items(true).value();
        for (const auto& item : items) live.emplace_back(item.name.view());
        session_.lock();
        auto account = core::account::AccountStore(dir_).load();
        // An account file that fails to load gives a device name that matches neither expected
        // state, so the comparison fails instead of the helper.
        return {live, account ? account->device_id.value_or("") : "unreadable"};
    }

    std::string old_account_;
};

const Vault kOld{{"Live item"}, "device-old"};
const Vault kRestored{{"Backup item"}, "device-backup"};

TEST_F(Restores, ARestoreReplacesBothFilesAndTheirSidecars) {
    const BackupMeta made = prepare();
    // Checksums are hex text, and a request may write them in either case.
    std::string upper = made.sha256;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(backup::validate_restore_request(dir_, made.filename, upper));

    // SQLite looks for these files by name beside the database it opens. Logs left from the
    // replaced database would then be taken as belonging to the restored one.
    for (const char* sidecar : {"vault.db-wal", "vault.db-shm", "vault.db-journal"})
        write_file(dir_ / sidecar, "an old log");
    ASSERT_TRUE(backup::restore_from_backup(dir_, made.filename, made.sha256));
    for (const char* sidecar : {"vault.db-wal", "vault.db-shm", "vault.db-journal"})
        EXPECT_FALSE(fs::exists(dir_ / sidecar)) << sidecar;
    EXPECT_FALSE(fs::exists(dir_ / ".restore_pending"));
    EXPECT_FALSE(fs::exists(dir_ / "vault.db.restore"));
    const auto account = core::account::AccountStore(dir_).load().value();
    // The live account had biometric copies before the restore. The snapshot carries none and
    // replaces the whole file, so they are gone afterwards.
    EXPECT_FALSE(account.biometric_enc_symmetric_key);
    EXPECT_FALSE(account.biometric_enc_db_key);
    EXPECT_EQ(mode_of(dir_ / "account.json"), 0600u);
    EXPECT_EQ(vault(), kRestored);

    // A backup without an account snapshot leaves "account.json" as it is.
    auto records = registry();
    // With the snapshot's name and checksum both removed the record is valid again; removing just
    // one would make the registry unreadable. The restore then brings back the items only, and
    // "device-kept" stays.
    records[0].account_filename.reset();
    records[0].account_sha256.reset();
    ASSERT_TRUE(backup::write_meta(backups(), records));
    write_account("device-kept");
    ASSERT_TRUE(backup::restore_from_backup(dir_, made.filename, made.sha256));
    EXPECT_EQ(vault(), (Vault{{"Backup item"}, "device-kept"}));
}

TEST_F(Restores, ADamagedBackupIsRefusedBeforeAnythingIsReplaced) {
    const BackupMeta made = prepare();
    const auto live_db = read_file(dir_ / "vault.db");
    // Checks the live files byte for byte, and that no marker of a pending restore is left for the
    // next start to act on.
    const auto expect_untouched = [&] {
        EXPECT_EQ(read_file(dir_ / "vault.db"), live_db);
        EXPECT_EQ(read_file(dir_ / "account.json"), old_account_);
        EXPECT_FALSE(fs::exists(dir_ / ".restore_pending"));
    };
    const auto file = backups() / made.filename;
    const auto good = read_file(file);

    std::string flipped = good;
    // One changed bit in the middle keeps the size and the start of the file, so nothing but the
    // checksum can notice it.
    flipped[flipped.size() / 2] ^= 0x01;
    write_file(file, flipped);
    // The check before a restore and the restore itself both read the file: the second must not
    // rely on the first, as the file can change in between.
    EXPECT_EQ(backup::validate_restore_request(dir_, made.filename, made.sha256).error(),
              "Backup SHA-256 verification failed");
    EXPECT_EQ(backup::restore_from_backup(dir_, made.filename, made.sha256).error(),
              "Backup SHA-256 verification failed");
    expect_untouched();

    fs::remove(file);
    EXPECT_EQ(backup::restore_from_backup(dir_, made.filename, made.sha256).error(),
              "Read backup: No such file or directory (os error 2)");
    expect_untouched();

    // The good database is put back first, so that the next refusal can only come from the account
    // snapshot.
    write_file(file, good);
    const auto snapshot = backups() / *made.account_filename;
    // A space at the end leaves valid JSON with the same content. The refusal therefore comes from
    // the checksum and not from parsing.
    write_file(snapshot, read_file(snapshot) + " ");
    EXPECT_EQ(backup::restore_from_backup(dir_, made.filename, made.sha256).error(),
              "Account snapshot SHA-256 verification failed");
    expect_untouched();
    // Last, because opening the database may change its bytes and the comparisons above need them
    // as they were.
    EXPECT_EQ(vault(), kOld);
}

TEST_F(Restores, TheSafetySnapshotIsTheLiveVaultAndRollsBackARestore) {
    const BackupMeta made = prepare();
    // Without a safety snapshot the rollback writes nothing.
    EXPECT_EQ(backup::restore_safety_snapshot(dir_).error(),
              "Read database safety copy: No such file or directory (os error 2)");

    // A leftover temporary copy must not stop a new snapshot from being made.
    write_file(dir_ / "vault.db.bak.tmp", "left by a crash");
    open();
    // The session passes its open database to the callback, which takes the snapshot while the
    // data is still reachable, and is locked when the call returns. That leaves the files free to
    // be replaced.
    ASSERT_TRUE(session_.prepare_for_database_restore(
        [&](storage::Database& db) { return backup::create_safety_snapshot(db, dir_); }));
    EXPECT_FALSE(session_.is_unlocked());
    EXPECT_FALSE(fs::exists(dir_ / "vault.db.bak.tmp"));
    EXPECT_EQ(read_file(dir_ / "account.json.bak"), old_account_);  // biometric copies and all
    EXPECT_EQ(mode_of(dir_ / "vault.db.bak"), 0600u);

    ASSERT_TRUE(backup::restore_from_backup(dir_, made.filename, made.sha256));
    EXPECT_EQ(vault(), kRestored);
    // The way back after a restore: it replaces the restored database and account with the safety
    // copies, and the vault is the old one again.
    ASSERT_TRUE(backup::restore_safety_snapshot(dir_));
    EXPECT_EQ(vault(), kOld);
    EXPECT_EQ(read_file(dir_ / "account.json"), old_account_);
    EXPECT_TRUE(fs::exists(dir_ / "vault.db.bak"));  // the safety copies stay

    // A safety snapshot whose account copy is not account metadata is not written back.
    write_file(dir_ / "account.json.bak", "{}");
    EXPECT_TRUE(backup::restore_safety_snapshot(dir_).error().starts_with(
        "Validate account safety copy: "));
    EXPECT_EQ(vault(), kOld);
}

// The child restores and is killed after step `stop` (or, with `stop` negative, by the
// kernel while it writes its first file). Whatever the moment, the next start completes
// or discards the replacement, and the vault opens whole: the old one or the restored one.
TEST_F(Restores, ARestoreKilledAtAnyMomentLeavesTheOldVaultOrTheRestoredOne) {
    const BackupMeta made = prepare();
    const auto live_db = read_file(dir_ / "vault.db");
    std::set<std::string> outcomes;
    bool finished = false;
    // Starts at -1, the case stopped by the kernel, then kills after the first step, the second,
    // and so on. Once `stop` is past the last step the child exits by itself, and that ends the
    // loop, so the number of steps is not written down here.
    for (int stop = -1; !finished; ++stop) {
        SCOPED_TRACE("stopped after step " + std::to_string(stop));
        // A bound, so that a child that is killed every time cannot keep the loop going for ever.
        ASSERT_LT(stop, 20);
        // The round before may have ended with the restored vault, so each round starts again from
        // the same old files.
        write_file(dir_ / "vault.db", live_db);
        write_file(dir_ / "account.json", old_account_);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test framework. It leaves through _exit, which runs
        // no destructors, so the temporary folder stays for the parent.
        if (child == 0) {
            struct rlimit none {
                0, 0
            };
            ::setrlimit(RLIMIT_CORE, &none);
            // The default action is set explicitly because an ignored signal stays ignored across
            // a fork; the write would then fail with an error instead of killing the child.
            if (stop < 0) {
                // The kernel stops the writer (SIGXFSZ) once a file passes 4 KiB.
                ::signal(SIGXFSZ, SIG_DFL);
                struct rlimit limit {};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                // Lowers only the soft limit, for the child alone. Any file the restore writes
                // beyond 4096 bytes stops it in the middle of that write, a moment the step
                // callback cannot reach.
                limit.rlim_cur = 4096;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            int step = 0;
            (void)backup::restore_from_backup(dir_, made.filename, made.sha256, [&] {
                // With `stop` 0 the first callback kills, with 1 the second; a negative `stop`
                // matches no step. SIGKILL cannot be caught, so no cleanup code runs, much as in a
                // sudden crash.
                if (step++ == stop) ::kill(::getpid(), SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        finished = WIFEXITED(status);
        if (!finished) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), stop < 0 ? SIGXFSZ : SIGKILL);
        }

        // Runs before the vault is opened, as at a program start, and also after a round where the
        // restore finished, when it must succeed with nothing left to do.
        auto completed = backup::finish_interrupted_restore(dir_);
        ASSERT_TRUE(completed) << completed.error();
        const Vault after = vault();
        EXPECT_TRUE(after == kOld || after == kRestored) << after.device;
        // Collected over all rounds. The check after the loop wants both results, which shows that
        // the kills fell on both sides of the point where the restore takes effect.
        outcomes.insert(after.device);
        EXPECT_FALSE(fs::exists(dir_ / ".restore_pending"));
        EXPECT_FALSE(fs::exists(dir_ / "vault.db.restore"));
        EXPECT_FALSE(fs::exists(dir_ / "account.json.restore"));
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        // A restored vault asks for a new cloud sign-in at its next unlock.
        if (after == kRestored) {
            EXPECT_TRUE(core::account::AccountStore(dir_).cloud_reauth_needed());
            // ... and says why: the window tells a restore, not a password changed elsewhere.
            EXPECT_EQ(core::account::AccountStore(dir_).cloud_reauth_reason(), "backup_restored");
        }
        // The marker would otherwise last into the next round, and a restore that forgot to set it
        // would pass unnoticed.
        std::error_code ignored;
        fs::remove(dir_ / ".cloud_needs_reauth", ignored);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"device-old", "device-backup"}));
}

TEST_F(Backups, SidecarsAreFoundThroughThePathsOwnBytes) {
    // A data folder whose name is not UTF-8: a converted name would miss the files.
    const fs::path folder = dir_ / std::string("vault-ÿþ");
    fs::create_directories(folder);
    const fs::path database = folder / "vault.db";
    // The suffix is joined to the path's native bytes, with no conversion in between.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        write_file(database.native() + suffix, "log");
    // Shares the database's name as a prefix but is none of the three SQLite files, so a removal
    // by prefix would wrongly take it. No "vault.db" exists here, and the call has to succeed
    // without it.
    write_file(folder / "vault.db-other", "kept");
    ASSERT_TRUE(backup::remove_sqlite_sidecars(database));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().native());
    EXPECT_EQ(left, std::vector<std::string>{"vault.db-other"});
}

}  // namespace backup_test
}  // namespace
}  // namespace corvane::desktop
