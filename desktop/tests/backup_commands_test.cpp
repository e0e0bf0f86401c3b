// The backup commands through the dispatcher against a real vault, with the backup lock
// and cloud sync of a real application state; and the scheduled checker on the async
// runtime, its ticks on a clock the test moves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/async_mutex.hpp"
#include "common/log.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/services/backup.hpp"
#include "desktop/services/backup_checker.hpp"
#include "desktop/services/backup_create.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/files.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace backup_commands_test {

namespace fs = std::filesystem;
namespace json = common::json;
using testing::read_file;
using testing::write_file;

// Builds the request body shared by restore_backup and set_backup_protected. The protected key is
// left out entirely when no value is given, and json::write does the quoting, so callers pass
// plain text.
std::string args(std::string_view filename, std::string_view sha256,
                 std::optional<bool> is_protected = std::nullopt) {
    std::string body = "{\"filename\":" + json::write(std::string(filename)) +
                       ",\"sha256\":" + json::write(std::string(sha256));
    if (is_protected) body += std::string(",\"protected\":") + (*is_protected ? "true" : "false");
    return body + "}";
}

// Adds a real account and vault to the command harness. SetUp only writes the account file: the
// session stays locked until a test calls unlock(), so the locked refusals can be tested first.
class BackupCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        core::account::AccountMeta meta;
        meta.email = account_.email;
        meta.enc_symmetric_key = {1, 2, 3};
        meta.kdf_params = account_.params;
        meta.created_at = "2024-01-02T03:04:05Z";
        meta.device_id = "device-1";
        // Placeholder biometric keys, there so that the restore test can see them removed from the
        // account file. Without them that check would pass on an account that never had any.
        meta.biometric_enc_symmetric_key = std::vector<std::uint8_t>{7};
        meta.biometric_enc_db_key = std::vector<std::uint8_t>{8};
        ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
    }

    // Installs the keys and the database before the session is opened with them. Also called after
    // a restore, when vault.db already exists: the same key opens the file that is there, so the
    // items read afterwards are the ones the restore left behind.
    void unlock() {
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
    }
    // Passes the version and generation just read, so the configuration counts as current and is
    // accepted. Calling it again after a restore or a lock works because both are read afresh each
    // time.
    void configure_sync() {
        auto& sync = *state_->sync_manager();
        ASSERT_TRUE(sync.configure_if_current({.server_url = "https://sync.example",
                                               .access_token = common::SecretString("access"),
                                               .refresh_token = common::SecretString("refresh"),
                                               .device_id = "device-1"},
                                              sync.configuration_version(),
                                              state_->session()->session_snapshot().generation));
    }

    // A backup made through the command, as the interface gets it.
    json::Value create() {
        const auto made = run("create_backup");
        EXPECT_TRUE(made.ok()) << made.json;
        // Backup names carry a stamp down to the millisecond. The fake clock does not move by
        // itself, so without this step two backups in a row would get the same stamp.
        clock_->advance_nanos(1'000'000);
        return made.ok() ? made.value() : json::Value();
    }
    std::vector<std::string> item_names() {
        std::vector<std::string> names;
        // Kept in a named variable because the names are copied out of it in the loop; iterating
        // straight over the value of a temporary result could leave the loop reading freed memory.
        const auto items = state_->session()->read_decrypted_items(true).value();
        for (const auto& item : items) names.emplace_back(item.name.view());
        return names;
    }

    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(41);
};

TEST_F(BackupCommands, CreateListAndProtect) {
    EXPECT_EQ(run("list_backups").json, "[]");
    expect_error(run("create_backup"), "internal", "Backup validation failed: Not unlocked");

    unlock();
    const auto first = create();
    const auto second = create();
    // The first backup is protected without being asked for. The second is not, but it counts as a
    // weekly checkpoint and names the first as its parent by checksum.
    EXPECT_TRUE(first["safety"]["protected"].get<bool>());
    EXPECT_FALSE(second["safety"]["protected"].get<bool>());
    EXPECT_TRUE(second["safety"]["weekly_checkpoint"].get<bool>());
    EXPECT_EQ(second["safety"]["parent_sha256"].get<std::string>(),
              first["sha256"].get<std::string>());
    // The first 32 characters are the name without its extension: 13 for vault_backup_ and 19 for
    // a stamp such as 20200101_000000_000. The account copy shares that stem, which ties the pair
    // together.
    EXPECT_EQ(second["account_filename"].get<std::string>(),
              second["filename"].get<std::string>().substr(0, 32) + ".account.json");

    const auto listed = run("list_backups");
    ASSERT_TRUE(listed.ok()) << listed.json;
    ASSERT_EQ(listed.value().size(), 2u);
    // The listing runs newest first, the reverse of the order in which the backups were made.
    EXPECT_EQ(listed.value()[0]["filename"], second["filename"]);
    EXPECT_EQ(listed.value()[1]["filename"], first["filename"]);

    const std::string name = second["filename"].get<std::string>();
    const std::string sha = second["sha256"].get<std::string>();
    // The checksum is the right one here, so the name alone causes the refusal. The next call
    // turns this round: a real name with a checksum of the proper length that does not match.
    expect_error(run("set_backup_protected", args("backup.db", sha, true)), "internal",
                 "Invalid backup filename");
    expect_error(run("set_backup_protected", args(name, std::string(64, 'f'), true)), "internal",
                 "Backup checksum does not match metadata");
    const auto protect = run("set_backup_protected", args(name, sha, true));
    ASSERT_TRUE(protect.ok()) << protect.json;
    EXPECT_TRUE(protect.value()["safety"]["protected"].get<bool>());
    // Listed again to show that the flag was stored and not merely echoed in the answer.
    EXPECT_EQ(run("list_backups").value()[0]["safety"]["protected"].get<bool>(), true);

    // A registry that cannot be parsed has to surface as an error. An empty list would look as if
    // there were no backups at all.
    write_file(dir_ / "backups" / "backup_meta.json", "not json");
    const auto broken = run("list_backups");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.value()["code"].get<std::string>(), "internal");
    EXPECT_TRUE(broken.value()["message"].get<std::string>().starts_with("Parse meta: "));
}

TEST_F(BackupCommands, WhatAKilledBackupLeftIsGoneAfterTheNextOne) {
    unlock();
    const auto first = create();
    const fs::path backups = dir_ / "backups";
    // Killed while copying the vault: the kernel stops the child (SIGXFSZ) once its file
    // passes 4 KiB, a fraction of the vault.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No core file for the child: its death is intended, and SIGXFSZ dumps core by default.
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered, which is the one the kernel enforces. With the signal at
        // its default action, the write that crosses it ends the process at that point, so no
        // destructor or cleanup code of the backup runs.
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)backup::create_backup_with_origin(*state_->session(), dir_,
                                                backup::BackupOrigin::Manual);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished its backup would leave through _exit(0) and fail here, so the test
    // cannot pass without a real interruption. _exit also keeps the child from running on into the
    // rest of the test program.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // Killed once its copy was whole but before it was registered: the copy under its
    // own stamp, which no later backup would otherwise come back to.
    fs::copy_file(backups / first["filename"].get<std::string>(),
                  backups / ".vault_backup_20200101_000000_000.db.pending");

    const auto second = create();
    // The complete list of files allowed to remain: the registry plus a vault and an account file
    // for each of the two backups, five names in all. An exact match shows that the leftovers of
    // both kinds of kill are gone and that no registered file went with them.
    std::vector<std::string> registered = {"backup_meta.json"};
    for (const auto& made : {first, second}) {
        registered.push_back(made["filename"].get<std::string>());
        registered.push_back(made["account_filename"].get<std::string>());
    }
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(testing::names_in(backups), registered);
}

TEST_F(BackupCommands, ABackupWaitsForTheLockHeldByAnother) {
    unlock();
    auto held = state_->backup_lock()->try_lock();
    ASSERT_TRUE(held);
    // Runs on a thread of its own because the command waits for the lock, and the guard that
    // blocks it is released by this thread. Run in place, the call would never return.
    auto answer = std::async(std::launch::async, [this] { return run("create_backup"); });
    // Nothing can be written while the lock is held elsewhere.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(dir_ / "backups" / "backup_meta.json"));
    // Has to come before get(), which would otherwise wait for a command that is itself waiting
    // for this guard.
    held.reset();
    const auto made = answer.get();
    ASSERT_TRUE(made.ok()) << made.json;
    EXPECT_FALSE(state_->backup_lock()->locked());
}

TEST_F(BackupCommands, RestoreReplacesTheVaultAndClosesTheSession) {
    unlock();
    ASSERT_TRUE(state_->session()->save_item(
        core::testing::login("In the backup", "https://example.com", clock_->now())));
    const auto made = create();
    const std::string name = made["filename"].get<std::string>();
    const std::string sha = made["sha256"].get<std::string>();
    // Saved after the backup was made, so its absence after the restore shows that the vault was
    // replaced and not merged.
    ASSERT_TRUE(state_->session()->save_item(
        core::testing::login("After the backup", "https://example.com", clock_->now())));
    configure_sync();

    // A tampered backup: refused, nothing of the session or the cloud configuration changes.
    const fs::path file = dir_ / "backups" / name;
    const std::string good = read_file(file);
    // One extra byte is enough to change the file's checksum while the registry still holds the
    // old one. The good bytes are put back below so that the same request can then succeed.
    write_file(file, good + "x");
    expect_error(run("restore_backup", args(name, sha)), "invalid_input",
                 "Backup SHA-256 verification failed");
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_TRUE(state_->sync_manager()->is_configured());
    write_file(file, good);

    const auto restored = run("restore_backup", args(name, sha));
    ASSERT_TRUE(restored.ok()) << restored.json;
    EXPECT_EQ(restored.json, "null");
    EXPECT_FALSE(state_->session()->is_unlocked());
    EXPECT_FALSE(state_->sync_manager()->is_configured());
    // The restore drops the cloud configuration and leaves a mark with the account that the user
    // has to sign in to the cloud again.
    EXPECT_TRUE(core::account::AccountStore(dir_).cloud_reauth_needed());
    EXPECT_TRUE(fs::exists(dir_ / "vault.db.bak"));
    EXPECT_TRUE(fs::exists(dir_ / "account.json.bak"));
    const auto account = core::account::AccountStore(dir_).load().value();
    EXPECT_FALSE(account.biometric_enc_symmetric_key);
    EXPECT_FALSE(account.biometric_enc_db_key);
    unlock();
    EXPECT_EQ(item_names(), std::vector<std::string>{"In the backup"});

    // Locked: the request passes its check, the cloud session goes, then the refusal.
    configure_sync();
    // Locking the session directly leaves the sync manager configured, as the next line confirms.
    // That way its loss below can be put down to the restore request.
    state_->session()->lock();
    ASSERT_TRUE(state_->sync_manager()->is_configured());
    // The bytes of the live vault, compared after the refusal to show that the request did not
    // touch it.
    const std::string live = read_file(dir_ / "vault.db");
    expect_error(run("restore_backup", args(name, sha)), "database_error", "Not unlocked");
    EXPECT_FALSE(state_->sync_manager()->is_configured());
    EXPECT_EQ(read_file(dir_ / "vault.db"), live);
    EXPECT_FALSE(state_->backup_lock()->locked());
}

TEST_F(BackupCommands, AFailedRestoreRollsBackToTheSafetySnapshot) {
    unlock();
    ASSERT_TRUE(state_->session()->save_item(
        core::testing::login("In the backup", "https://example.com", clock_->now())));
    const auto made = create();
    const std::string name = made["filename"].get<std::string>();
    const std::string sha = made["sha256"].get<std::string>();
    ASSERT_TRUE(state_->session()->save_item(
        core::testing::login("Live", "https://example.com", clock_->now())));
    const std::string account_before = read_file(dir_ / "account.json");

    // The new database cannot be put beside the live one (a folder holds its name).
    fs::create_directories(dir_ / "vault.db.restore");
    // A file inside keeps the folder from being removed as an empty one. Opening or replacing it
    // as a file then fails with error 21, is a directory, which is the text the message carries.
    write_file(dir_ / "vault.db.restore" / "in the way", "x");
    expect_error(run("restore_backup", args(name, sha)), "restart_required",
                 "Restore failed (Replace target: Is a directory (os error 21)); the original "
                 "database was restored. Restart Corvane before continuing.");
    // The session ends up closed although the rollback worked, which is why the answer asks for a
    // restart instead of reporting a plain failure.
    EXPECT_FALSE(state_->session()->is_unlocked());
    EXPECT_EQ(read_file(dir_ / "account.json"), account_before);
    unlock();
    EXPECT_EQ(item_names().size(), 2u);  // the live vault, both items

    // Neither the restore nor its rollback can write.
    fs::create_directories(dir_ / "vault.db.rollback");
    // With this second folder in place the rollback's own temporary name is blocked too, while the
    // first folder still blocks the restore. The message then has to report both failures.
    write_file(dir_ / "vault.db.rollback" / "in the way", "x");
    expect_error(run("restore_backup", args(name, sha)), "restart_required",
                 "Restore failed (Replace target: Is a directory (os error 21)) and automatic "
                 "rollback failed (Replace target: Is a directory (os error 21)). Safety copies "
                 "were preserved; restart Corvane before continuing.");
    EXPECT_TRUE(fs::exists(dir_ / "vault.db.bak"));
    EXPECT_TRUE(fs::exists(dir_ / "account.json.bak"));
    unlock();
    // Both writes failed before they reached vault.db, so the live vault still opens with its two
    // items.
    EXPECT_EQ(item_names().size(), 2u);
}

// Ticks on a clock the test moves: a wait for a time still ahead jumps the clock (and the
// UTC clock with it) there; `busy` makes the check after a tick take that long.
class FakeTicks final : public backup::TickSource {
public:
    // The tick count is what ends a run: once that many have fired, wait_until returns false and
    // the checker stops.
    FakeTicks(common::FakeClock& utc, std::size_t ticks) : utc_(utc), limit_(ticks) {}

    TimePoint now() override { return TimePoint{} + elapsed_; }
    boost::asio::awaitable<bool> wait_until(TimePoint due) override {
        // Entering the next wait means the check after the previous tick is over, so its duration
        // is charged here, under that tick's index. On the very first wait there is no previous
        // tick.
        if (!fired_.empty()) {
            if (const auto busy = busy_.find(fired_.size() - 1); busy != busy_.end())
                advance(busy->second);
        }
        if (fired_.size() == limit_) co_return false;
        // A time already past leaves the clock alone and the tick fires at once, which is how
        // overrun ticks come out back to back.
        if (now() < due) advance(due - now());
        // Called before the tick is recorded, so the argument is the index of the tick about to
        // fire, starting at 0, and whatever the hook sets up is in place when the check runs.
        if (before_tick_) before_tick_(fired_.size());
        fired_.push_back(std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count());
        co_return true;
    }

    std::map<std::size_t, std::chrono::seconds> busy_;
    std::function<void(std::size_t)> before_tick_;
    std::vector<std::int64_t> fired_;  // seconds from the start at each tick

private:
    // Moves both clocks by the same amount. Ticks are scheduled on the steady one while the age of
    // a backup is measured in UTC, so letting them drift apart would make the expected tick times
    // meaningless.
    void advance(std::chrono::steady_clock::duration by) {
        elapsed_ += by;
        utc_.advance_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
    }

    common::FakeClock& utc_;
    std::size_t limit_;
    std::chrono::steady_clock::duration elapsed_{};
};

class ScheduledBackups : public BackupCommands {
protected:
    void run_checker(FakeTicks& ticks, Shell* shell = nullptr) {
        auto done =
            boost::asio::co_spawn(runtime_.executor(),
                                  backup::run_scheduled_backup_checker(
                                      ticks, state_->session(), state_->backup_lock(), dir_, shell),
                                  boost::asio::use_future);
        // The limit is in real time and guards against a checker that never ends; the waits
        // themselves take none, since the ticks jump the fake clock. The get() below rethrows
        // whatever the coroutine threw.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
    }
    // What the checker logged, as "message field=value".
    std::vector<std::string> checker_lines() const {
        std::vector<std::string> lines;
        // Filtered by target and by the first word, so that log lines from the backup code itself
        // or from other parts do not count as the checker's.
        for (const auto& record : logs_.records()) {
            if (record.target != "corvane_desktop_lib::backup" ||
                !record.message.starts_with("Scheduled"))
                continue;
            std::string line = record.message;
            for (const auto& [name, value] : record.fields) line += " " + name + "=" + value;
            lines.push_back(line);
        }
        return lines;
    }
    std::vector<backup::BackupMeta> registry() {
        return backup::read_meta_at(dir_ / "backups").value();
    }

    common::LogCapture logs_;
};

TEST_F(ScheduledBackups, LockedAtEveryTickNothingHappens) {
    FakeTicks ticks(*clock_, 4);
    run_checker(ticks);
    // The first tick comes at once and the rest every 900 s, a quarter of an hour.
    EXPECT_EQ(ticks.fired_, (std::vector<std::int64_t>{0, 900, 1800, 2700}));
    EXPECT_FALSE(fs::exists(dir_ / "backups"));
    EXPECT_TRUE(checker_lines().empty());
}

TEST_F(ScheduledBackups, ABackupIsMadeOnceTheNewestIsADayOld) {
    unlock();
    const auto manual = create();
    // Together with the millisecond from create(), the manual backup is just over 23 hours old at
    // the first tick. At 2700 s it is still a quarter of an hour short of a day, at 3600 s it is
    // past it, and the ticks at 4500 s and 5400 s find the new backup recent.
    clock_->advance_nanos(23LL * 3600 * 1'000'000'000);
    FakeTicks ticks(*clock_, 7);
    run_checker(ticks);
    const auto records = registry();
    ASSERT_EQ(records.size(), 2u);
    // The tick at 3600 s is the first to find the manual backup 24 hours old.
    const auto& scheduled = records[0];
    EXPECT_TRUE(scheduled.safety.automatic);
    EXPECT_EQ(checker_lines(),
              std::vector<std::string>{"Scheduled backup created filename=" + scheduled.filename});
    const auto created = common::parse_rfc3339(scheduled.created_at).value();
    const auto first = common::parse_rfc3339(manual["created_at"].get<std::string>()).value();
    // The age at the scheduled backup lies between one day and one day plus a single interval,
    // since a backup falling due between two ticks waits for the next one.
    EXPECT_GE(created.seconds - first.seconds, 86'400);
    EXPECT_LT(created.seconds - first.seconds, 86'400 + 900);
}

TEST_F(ScheduledBackups, ASkippedTickAndALongBackupMakeNoSecondBackup) {
    unlock();
    // The first tick finds the lock held by a manual backup: skipped without a word; the
    // next finds that backup recent.
    std::optional<common::async::AsyncMutex::Guard> held;
    FakeTicks skipped(*clock_, 2);
    skipped.before_tick_ = [&](std::size_t tick) {
        if (tick == 0) held = state_->backup_lock()->try_lock();
        // The second tick finishes the manual backup and frees the lock before the check looks, so
        // the checker gets the lock but finds a backup that was made a moment ago.
        if (tick == 1) {
            (void)backup::create_backup_with_origin(*state_->session(), dir_,
                                                    backup::BackupOrigin::Manual);
            held.reset();
        }
    };
    run_checker(skipped);
    ASSERT_EQ(registry().size(), 1u);
    EXPECT_FALSE(registry()[0].safety.automatic);
    EXPECT_TRUE(checker_lines().empty());

    // A day later the first tick makes a backup that takes 2000 s: the two ticks it overran
    // fire back to back as it ends, and each finds it recent.
    clock_->advance_nanos(86'400LL * 1'000'000'000);
    FakeTicks long_backup(*clock_, 4);
    long_backup.busy_[0] = std::chrono::seconds(2000);
    run_checker(long_backup);
    // The schedule keeps to multiples of 900 s instead of counting from the end of the long check.
    // Ticks due at 900 and 1800 are already past at 2000 and fire there; the one due at 2700 is
    // still ahead and fires on time.
    EXPECT_EQ(long_backup.fired_, (std::vector<std::int64_t>{0, 2000, 2000, 2700}));
    ASSERT_EQ(registry().size(), 2u);
    EXPECT_EQ(checker_lines().size(), 1u);
}

TEST_F(ScheduledBackups, AnItemThatFailsTheCheckIsToldToTheWindowOnceNotJustLogged) {
    unlock();
    auto item = core::testing::login("Bank", "https://example.com", clock_->now());
    // A history entry whose content cannot be parsed. The row is sealed and written straight to
    // the database, so the damage is first noticed when a backup validates the items.
    item.history.push_back({.data = common::SecretString("not json"), .timestamp = {1, 0}});
    const auto row = core::testing::sealed_row(item, account_.material);
    ASSERT_TRUE(
        state_->session()->with_db([&](storage::Database& db) { return db.upsert_item(row); }));
    testing::EventLog events;
    testing::RecordingShell shell(events);
    FakeTicks ticks(*clock_, 3);
    run_checker(ticks, &shell);
    EXPECT_EQ(checker_lines().size(), 3u);  // every tick logs it
    const auto told = events.entries();
    ASSERT_EQ(told.size(), 1u);  // the window hears it once
    // The shell double records an event as its call, target, name and JSON payload in one string.
    // Cutting off this prefix leaves the payload, and the assertion before the cut makes sure the
    // prefix is there.
    const std::string prefix = "emit_to main backup-failed ";
    ASSERT_TRUE(told[0].starts_with(prefix)) << told[0];
    const auto payload = json::parse(told[0].substr(prefix.size())).value();
    // The message identifies the item by its id and the version number of the unreadable entry,
    // which is enough for the window to find it.
    EXPECT_TRUE(payload["message"].get<std::string>().starts_with(
        "Backup validation failed: item " + item.id.to_string() +
        " history version 1 is unreadable"))
        << told[0];
    EXPECT_EQ(told[0].find("Bank"), std::string::npos);  // the title is the window's to show
}

TEST_F(ScheduledBackups, AnUnreadableRegistryIsReportedAtEveryTick) {
    unlock();
    fs::create_directories(dir_ / "backups");
    // Cut off in the middle of an object, so parsing fails at each of the three ticks. Each
    // failure is logged, and the checker goes on to the next tick.
    write_file(dir_ / "backups" / "backup_meta.json", "[{");
    FakeTicks ticks(*clock_, 3);
    run_checker(ticks);
    const auto lines = checker_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("Scheduled backup failed error=Parse meta: ")) << line;
    // The unreadable registry stays byte for byte as it was. Starting a fresh one over it would
    // lose the records of earlier backups.
    EXPECT_EQ(read_file(dir_ / "backups" / "backup_meta.json"), "[{");
}

}  // namespace backup_commands_test
}  // namespace
}  // namespace corvane::desktop
