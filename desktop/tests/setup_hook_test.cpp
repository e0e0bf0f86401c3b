/*
 * Runs the start-up hook and the account migration against files laid out in the fixture's folder
 * as an earlier run could have left them. A test writes those files, calls either the whole hook
 * with recorded steps or the migration alone, and then compares the files, the keychain entry and
 * the captured log. The recorded steps append to a list the test owns, so the order of the hook's
 * work is checked as plain strings. The recovery tests need the whole hook, because what they
 * check is that recovery comes before migration.
 */
#include "desktop/app/setup_hook.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "desktop/services/backup.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace setup_hook_test {

using Entries = std::vector<std::string>;
// Compared word for word as the sign of a saved upgrade, and looked for again where it must be
// absent, so a new wording in the hook has to be repeated here.
constexpr const char* kMigrated =
    "Account meta migrated to v4; legacy biometric credential cleaned";
// Has to be the service name the migration cleans; with another one the stored credential would
// survive and the upgrade test would fail.
constexpr const char* kLegacyService = "io.corvane.app.biometric";

class SetupHook : public testing::LockedStateTest {
protected:
    // The steps hold a reference to `order`, so the list must outlive them. They succeed unless a
    // test replaces one, and a replaced step leaves no entry in the list.
    SetupSteps recording_steps(Entries& order) {
        // `name` is copied into the inner lambda because the parameter is gone once `note`
        // returns; the list alone is shared by reference.
        auto note = [&order](std::string name) {
            return [&order, name] { order.push_back(name); };
        };
        // The same recording for steps whose outcome the hook looks at; the empty `{}` is the
        // success value of the expected.
        auto fallible = [&order](std::string name) {
            return [&order, name]() -> std::expected<void, std::string> {
                order.push_back(name);
                return {};
            };
        };
        SetupSteps steps;
        steps.register_show_shortcut = fallible("show shortcut");
        steps.register_lock_shortcut = fallible("lock shortcut");
        steps.listen_for_deep_links = note("deep links");
        // The version is read when the step runs, not when it is built, so the entry itself shows
        // whether the file was at 4 by then. Without a loadable account file the version is 0 and
        // the entry is plain "auto-lock".
        steps.start_auto_lock = [&order, this] {
            // The migration ran before: the file is already current.
            order.push_back(account_version() == 4 ? "auto-lock after migration" : "auto-lock");
        };
        steps.start_scheduled_backups = note("backups");
        steps.install_lock_observers = note("lock observers");
        steps.register_native_messaging = note("manifests");
        steps.start_local_api = note("local api");
        steps.create_tray = fallible("tray");
        steps.build_menu = fallible("menu");
        return steps;
    }

    // Opening truncates, so a second call replaces the file, and the temporary stream closes at
    // the end of the statement, so the next line can read the finished text. Only the version
    // varies between calls.
    void write_account(std::uint32_t version) {
        std::ofstream(dir_ / "account.json")
            << R"({"version":)" << version
            << R"(,"email":"ada@example.com","enc_symmetric_key":[1,2,3],)"
               R"("kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,)"
               R"("parallelism":4},"created_at":"2024-01-02T03:04:05Z","device_id":"dev-1",)"
               R"("enc_v1_key_material":[9,8]})";
    }
    // Gives the raw text, so a rewrite with the same meaning but other bytes is noticed too. A
    // missing file reads as an empty string.
    std::string account_text() const {
        std::ifstream in(dir_ / "account.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // 0 means that no account could be loaded; the tests write versions from 2 to 5, so the two
    // cannot be confused.
    std::uint32_t account_version() const {
        auto meta = core::account::AccountStore(dir_).load();
        return meta ? meta->version : 0;
    }
    // ASSERT_TRUE leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    void store_legacy_credential() {
        const std::uint8_t value[] = {1, 2, 3};
        ASSERT_TRUE(keychain_->write(kLegacyService, "ada@example.com", value, "legacy"));
    }
    // The first check is for a read that failed, the second for a read that found no entry; both
    // count as absent.
    bool legacy_credential_present() {
        auto item = keychain_->read(kLegacyService, "ada@example.com");
        return item && item->has_value();
    }

    GlobalShortcutStatusState status_;
    common::LogCapture logs_;
};

TEST_F(SetupHook, RunsEveryStepInOrderAndRecordsTheShortcuts) {
    // Version 3 is what gives the auto-lock entry its meaning: from a file already at 4 the entry
    // would be the same even if the migration came too late.
    write_account(3);
    Entries order;
    ASSERT_TRUE(run_setup_hook(*state_, status_, recording_steps(order)));
    EXPECT_EQ(order,
              (Entries{"show shortcut", "lock shortcut", "deep links", "auto-lock after migration",
                       "backups", "lock observers", "manifests", "local api", "tray", "menu"}));
    EXPECT_EQ(status_.get(), std::make_pair(true, true));
}

TEST_F(SetupHook, TakenShortcutsAreWarningsAndTrayOrMenuFailuresEndIt) {
    Entries order;
    SetupSteps steps = recording_steps(order);
    steps.register_show_shortcut = [] {
        return std::expected<void, std::string>(std::unexpect, "taken by another program");
    };
    // Copies the failing function, so both shortcuts are refused with the same text.
    steps.register_lock_shortcut = steps.register_show_shortcut;
    ASSERT_TRUE(run_setup_hook(*state_, status_, steps));
    EXPECT_EQ(status_.get(), std::make_pair(false, false));
    EXPECT_TRUE(logs_.contains(common::LogLevel::Warn,
                               "Global show shortcut unavailable error=taken by another program"));
    EXPECT_TRUE(logs_.contains(common::LogLevel::Warn,
                               "Global lock shortcut unavailable error=taken by another program"));

    // The shortcuts are still refused in this run; clearing the list makes its last entry speak
    // for this run alone.
    order.clear();
    steps.create_tray = [] { return std::expected<void, std::string>(std::unexpect, "no tray"); };
    EXPECT_EQ(run_setup_hook(*state_, status_, steps).error(), "no tray");
    // The failing tray records nothing, so "local api" at the end shows two things: the tray comes
    // after it, and the menu is not built once the tray has failed.
    EXPECT_EQ(order.back(), "local api");

    // Starts from fresh steps because the tray has to succeed again for the menu to be reached.
    steps = recording_steps(order);
    steps.build_menu = [] { return std::expected<void, std::string>(std::unexpect, "no menu"); };
    EXPECT_EQ(run_setup_hook(*state_, status_, steps).error(), "no menu");
}

TEST_F(SetupHook, AnOldAccountFileBecomesVersionFourWithEverythingElseKept) {
    write_account(3);
    store_legacy_credential();
    const auto before = core::account::AccountStore(dir_).load().value();

    migrate_account_metadata(*state_);

    auto after = core::account::AccountStore(dir_).load().value();
    EXPECT_EQ(after.version, 4u);
    // The version is the one field allowed to differ, so it is set back and the rest is compared
    // as a whole.
    after.version = before.version;
    EXPECT_EQ(after, before);
    EXPECT_FALSE(legacy_credential_present());
    EXPECT_TRUE(logs_.contains(common::LogLevel::Info, kMigrated));
    // The address of the account never reaches the log.
    EXPECT_FALSE(logs_.contains_substring("ada@example.com"));

    // A second start finds it current and leaves it alone.
    logs_.clear();
    // The text is compared here rather than the fields, so even a rewrite with equal content would
    // fail.
    const std::string text = account_text();
    migrate_account_metadata(*state_);
    EXPECT_EQ(account_text(), text);
    EXPECT_TRUE(logs_.records().empty());
}

// A restore killed after its commit: the new files wait beside the live ones, named in
// the record. The hook puts them in place before anything reads the account file.
TEST_F(SetupHook, AnInterruptedRestoreIsCompletedBeforeTheMigration) {
    // Produces two texts that differ in their version: 4 for the live file, 3 for the restored
    // one. Were the migration to run first, it would find 4, log nothing, and the restore would
    // then leave the file at 3.
    write_account(4);
    const std::string live_account = account_text();
    write_account(3);
    const std::string restored_account = account_text();
    std::filesystem::rename(dir_ / "account.json", dir_ / "account.json.restore");
    std::ofstream(dir_ / "account.json") << live_account;
    std::ofstream(dir_ / "vault.db") << "the old database";
    // Belongs to the database being replaced, so it must be gone once the restored one is in
    // place.
    std::ofstream(dir_ / "vault.db-wal") << "its log";
    const std::string restored_db = "the restored database";
    std::ofstream(dir_ / "vault.db.restore") << restored_db;
    const auto sha = [](std::string_view text) {
        return backup::sha256_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // The digests are taken over the exact bytes of the two waiting files, which ties the record
    // to them.
    std::ofstream(dir_ / ".restore_pending")
        << R"({"kind":"backup","database_sha256":")" << sha(restored_db)
        << R"(","account_sha256":")" << sha(restored_account) << R"("})";

    Entries order;
    ASSERT_TRUE(run_setup_hook(*state_, status_, recording_steps(order)));
    std::ifstream db(dir_ / "vault.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(db), {}), restored_db);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vault.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".restore_pending"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vault.db.restore"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json.restore"));
    // The restored account (of version 3) was there for the migration to upgrade.
    EXPECT_TRUE(logs_.contains(common::LogLevel::Info, kMigrated));
    EXPECT_EQ(account_version(), 4u);
    EXPECT_TRUE(core::account::AccountStore(dir_).cloud_reauth_needed());

    // A damaged record is reported and nothing is touched.
    std::ofstream(dir_ / ".restore_pending") << "{";
    // The waiting file shows whether a record cut off after "{" is acted upon; it must still be
    // there after the hook, which succeeds all the same.
    std::ofstream(dir_ / "vault.db.restore") << "other";
    ASSERT_TRUE(run_setup_hook(*state_, status_, recording_steps(order)));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "vault.db.restore"));
    EXPECT_TRUE(logs_.contains(common::LogLevel::Error,
                               "Interrupted restore not completed: Restore record is damaged; the "
                               "files were left as they are"));
}

// A master password change stopped after the rekey returned, before the new account file
// was written: the hook writes it from the record before anything reads the account file.
TEST_F(SetupHook, AnInterruptedMasterPasswordChangeIsCompletedAtStart) {
    // Already at version 4, so the migration has nothing to change and the new key bytes can come
    // from the record alone.
    write_account(4);
    auto meta = core::account::AccountStore(dir_).load().value();
    // Differs from the 1, 2, 3 that write_account puts on disk, which tells the recorded account
    // from the old one.
    meta.enc_symmetric_key = {7, 7, 7};
    std::ofstream(dir_ / ".master_password_change")
        << R"({"rekeyed":true,"account":)" << common::json::write(meta) << "}";

    Entries order;
    ASSERT_TRUE(run_setup_hook(*state_, status_, recording_steps(order)));
    EXPECT_EQ(core::account::AccountStore(dir_).load().value().enc_symmetric_key,
              (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".master_password_change"));
    EXPECT_TRUE(core::account::AccountStore(dir_).cloud_reauth_needed());
    EXPECT_TRUE(
        logs_.contains(common::LogLevel::Info, "Interrupted master password change completed"));
}

TEST_F(SetupHook, NoFileACurrentOneOrAnUnreadableOneIsLeftAloneSilently) {
    // With no account file there is nothing to upgrade, and the migration must not create one.
    migrate_account_metadata(*state_);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "account.json"));

    // Kept as functions so that each case is written just before its own check, over the one
    // before. Version 5 is above the target and must not be lowered to 4.
    const std::function<void()> writers[] = {
        [&] { write_account(4); },
        [&] { write_account(5); },
        [&] { std::ofstream(dir_ / "account.json") << "{not json"; },
        // Readable JSON that is no account record.
        [&] { std::ofstream(dir_ / "account.json") << R"({"version":2})"; },
    };
    // Stored once for the four cases: as no upgrade takes place in them, the old credential has to
    // outlast them all.
    store_legacy_credential();
    for (std::size_t i = 0; i < std::size(writers); ++i) {
        writers[i]();
        const std::string stored = account_text();
        migrate_account_metadata(*state_);
        EXPECT_EQ(account_text(), stored) << "case " << i;
        EXPECT_TRUE(legacy_credential_present()) << "case " << i;
    }
    // Checked after the loop, so it covers the call without a file as well as the four cases.
    EXPECT_TRUE(logs_.records().empty());
}

TEST_F(SetupHook, AKeychainFailureDoesNotStopTheMigration) {
    // Starts from 2, which shows that the upgrade to 4 is not tied to version 3.
    write_account(2);
    keychain_->fail_with("the collection is locked");
    migrate_account_metadata(*state_);
    EXPECT_EQ(account_version(), 4u);
    EXPECT_TRUE(logs_.contains(common::LogLevel::Info, kMigrated));
}

// Makes the folder refuse new files, for root too (the immutable flag), where the system
// allows it.
class Unwritable {
public:
    // The immutable flag is tried first because permission bits do not stop root. Where it cannot
    // be set, mode 0500 takes its place. The descriptor stays open so the destructor can clear the
    // flag through it.
    explicit Unwritable(const std::filesystem::path& dir) : dir_(dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // The present flags are read first, so setting them back with one more bit keeps the
        // others.
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!immutable_) ::chmod(dir.c_str(), 0500);
    }
    // The flag has to go before the chmod, since an immutable folder refuses a change of mode as
    // well.
    ~Unwritable() {
        if (immutable_) {
            int flags = 0;
            ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        ::chmod(dir_.c_str(), 0700);
        if (fd_ >= 0) ::close(fd_);
    }
    // Tries to create a file instead of relying on the calls above: root on a file system without
    // the flag still gets through mode 0500. The probe is removed again so the folder stays as it
    // was.
    bool effective() const {
        const auto probe = dir_ / ".probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

private:
    std::filesystem::path dir_;
    int fd_ = -1;
    bool immutable_ = false;
};

TEST_F(SetupHook, AFailedSaveIsNotLoggedAsAMigration) {
    write_account(3);
    const std::string text = account_text();
    {
        // The inner scope ends the block before the second migration below, which needs to write.
        Unwritable folder(dir_);
        // The skip returns from the test, and the destructor still makes the folder writable
        // again.
        if (!folder.effective()) GTEST_SKIP() << "this system lets the test write anywhere";
        migrate_account_metadata(*state_);
    }
    EXPECT_EQ(account_text(), text);
    EXPECT_FALSE(logs_.contains(common::LogLevel::Info, kMigrated));
    EXPECT_TRUE(logs_.contains_substring("Account meta migration to v4 not saved"));

    // The next start finishes it.
    migrate_account_metadata(*state_);
    EXPECT_EQ(account_version(), 4u);
    EXPECT_TRUE(logs_.contains(common::LogLevel::Info, kMigrated));
}

}  // namespace setup_hook_test
}  // namespace
}  // namespace corvane::desktop
