// The local part of a master password change over a real encrypted vault: the rekey and
// the new account file, the failures of each step and what they leave, and a child process
// killed before every step, after which the next start leaves a vault whose database and
// account file belong to one password, the old or the new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/account/account_store.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/services/backup_restore.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/testing/files.hpp"
#include "storage/database.hpp"

namespace corvane::desktop {
namespace {
namespace password_change_test {

namespace fs = std::filesystem;
using core::account::Finished;
using core::account::Step;

constexpr Step kSteps[] = {Step::Snapshot, Step::Record,    Step::Rekey,  Step::MarkRekeyed,
                           Step::Save,     Step::RekeyBack, Step::Cleanup};

core::account::AccountMeta meta_with(std::uint8_t sealed_fill, std::uint32_t memory_kb) {
    core::account::AccountMeta meta;
    meta.version = core::account::kAccountMetaVersion;
    meta.email = "ada@example.com";
    meta.enc_symmetric_key.assign(60, sealed_fill);
    meta.kdf_params.memory_kb = memory_kb;
    meta.created_at = "2024-01-01T00:00:00Z";
    meta.device_id = "device-1";
    return meta;
}

class LocalPasswordChange : public ::testing::Test {
protected:
    void SetUp() override {
        old_meta_ = meta_with(1, 64);
        old_meta_.biometric_enc_symmetric_key = std::vector<std::uint8_t>(40, 7);
        old_meta_.biometric_enc_db_key = std::vector<std::uint8_t>(40, 8);
        change_.new_meta = meta_with(2, 65536);
        change_.old_db_key = core::testing::raw_key(10);
        change_.new_db_key = core::testing::raw_key(90);
        reset();
    }

    // A vault of three rows under the old key, and the old account file.
    void reset() {
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        auto db = core::testing::create_database(db_path(), *change_.old_db_key, clock_);
        ASSERT_TRUE(
            db.execute_batch("CREATE TABLE marks(n INTEGER); INSERT INTO marks "
                             "VALUES(1),(2),(3);"));
        ASSERT_TRUE(core::account::AccountStore(dir_.path()).save(old_meta_));
    }
    fs::path db_path() const { return dir_.path() / "vault.db"; }

    // The rows the database holds under `key`; none when the key does not open it.
    std::optional<std::int64_t> rows_under(const crypto::DatabaseKey& key) const {
        auto db = storage::Database::open(db_path(), key, clock_);
        if (!db) return std::nullopt;
        auto count = db->query_one("SELECT COUNT(*) FROM marks",
                                   [](const storage::Row& r) { return r.get_int64(0); });
        if (!count) return std::nullopt;
        return *count;
    }
    std::vector<std::uint8_t> sealed_in_account_file() const {
        return core::account::AccountStore(dir_.path()).load().value().enc_symmetric_key;
    }
    // "old" or "new" when the database and the account file belong to that password.
    std::string password_in_force() const {
        const auto sealed = sealed_in_account_file();
        if (sealed == old_meta_.enc_symmetric_key && rows_under(*change_.old_db_key) == 3)
            return "old";
        if (sealed == change_.new_meta.enc_symmetric_key && rows_under(change_.new_db_key) == 3)
            return "new";
        return "neither";
    }

    std::expected<void, std::string> apply(const core::account::StepHook& hook = {},
                                           bool without_old_key = false) {
        auto db = storage::Database::open(db_path(), *change_.old_db_key, clock_);
        EXPECT_TRUE(db);
        core::account::LocalChange change = change_;
        if (without_old_key) change.old_db_key.reset();
        return core::account::apply_local_change(*db, dir_.path(), change,
                                                 password_change::safety_snapshot(), hook);
    }

    core::testing::TempDir dir_;
    std::shared_ptr<const common::Clock> clock_ = std::make_shared<common::SystemClock>();
    core::account::AccountMeta old_meta_;
    core::account::LocalChange change_;
};

TEST_F(LocalPasswordChange, ASuccessLeavesOnlyTheNewPasswordsFiles) {
    ASSERT_TRUE(apply());
    EXPECT_EQ(password_in_force(), "new");
    EXPECT_FALSE(rows_under(*change_.old_db_key));
    const auto saved = core::account::AccountStore(dir_.path()).load().value();
    EXPECT_EQ(saved, change_.new_meta);
    // Neither the record nor the copies under the old password stay behind.
    EXPECT_FALSE(fs::exists(dir_.path() / core::account::kRecordName));
    EXPECT_FALSE(fs::exists(dir_.path() / backup::kDatabaseSafetyName));
    EXPECT_FALSE(fs::exists(dir_.path() / backup::kAccountSafetyName));
    EXPECT_EQ(
        core::account::finish_interrupted_change(dir_.path(), password_change::safety_snapshot())
            .value(),
        std::nullopt);
}

// Each failing step, what the caller is told and which password the files then belong to;
// the safety snapshot stays as the recovery copy on every failure after it was taken.
TEST_F(LocalPasswordChange, EachFailureLeavesOnePasswordInForce) {
    const struct {
        std::set<Step> failing;
        std::string error;
        std::string in_force;          // right after the failure
        std::string after_next_start;  // once the next start has finished the change
        bool snapshot;
        // A change made elsewhere, taken over at a sign-in: no old key to go back to.
        bool without_old_key = false;
    } cases[] = {
        {{Step::Snapshot}, "planted", "old", "old", false},
        {{Step::Record}, "Record master password change: planted", "old", "old", true},
        {{Step::Rekey}, "planted", "old", "old", true},
        {{Step::Save},
         "Account metadata save failed (planted); database key was rolled back",
         "old",
         "old",
         true},
        {{Step::Save, Step::RekeyBack},
         "Account metadata save failed (planted); database key rollback also failed (planted)",
         "neither",
         "new",
         true},
        // A rollback that failed records the new key even when the first mark did not
        // happen, so the edits made meanwhile are kept.
        {{Step::MarkRekeyed, Step::Save, Step::RekeyBack},
         "Account metadata save failed (planted); database key rollback also failed (planted)",
         "neither",
         "new",
         true},
        {{Step::Save},
         "Account metadata save failed (planted); the new password takes effect at the next start",
         "neither",
         "new",
         true,
         true},
        {{Step::MarkRekeyed, Step::Save},
         "Account metadata save failed (planted); the new password takes effect at the next start",
         "neither",
         "new",
         true,
         true},
        {{Step::Rekey}, "planted", "old", "old", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " / " + std::to_string(c.failing.size()));
        reset();
        auto result = apply(
            [&](Step step) -> std::optional<std::string> {
                if (c.failing.contains(step)) return "planted";
                return std::nullopt;
            },
            c.without_old_key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(password_in_force(), c.in_force);
        EXPECT_EQ(fs::exists(dir_.path() / backup::kDatabaseSafetyName), c.snapshot);
        ASSERT_TRUE(core::account::finish_interrupted_change(dir_.path(),
                                                             password_change::safety_snapshot()));
        EXPECT_EQ(password_in_force(), c.after_next_start);
        EXPECT_FALSE(fs::exists(dir_.path() / core::account::kRecordName));
    }
}

// The child runs the change and is killed before step `stop` (or, with `stop` negative, by
// the kernel while it writes the snapshot). Whatever the moment, after the next start the
// vault opens under one password, and the start asks for a new cloud sign-in.
TEST_F(LocalPasswordChange, AChangeKilledAtAnyStepEndsUnderTheOldOrTheNewPassword) {
    std::set<std::string> outcomes;
    for (int stop = -1; stop < static_cast<int>(std::size(kSteps)); ++stop) {
        const bool rollback_path = stop == static_cast<int>(std::size(kSteps)) - 2;
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        reset();
        std::error_code ignored;
        fs::remove(dir_.path() / core::account::kCloudReauthMarkerName, ignored);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit none {
                0, 0
            };
            ::setrlimit(RLIMIT_CORE, &none);
            if (stop < 0) {
                ::signal(SIGXFSZ, SIG_DFL);
                struct rlimit limit {};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = 4096;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            (void)apply([&](Step step) -> std::optional<std::string> {
                // The rollback is reached only through a failed save.
                if (rollback_path && step == Step::Save) return "planted";
                if (stop >= 0 && step == kSteps[stop]) ::kill(::getpid(), SIGKILL);
                return std::nullopt;
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), stop < 0 ? SIGXFSZ : SIGKILL);

        auto restored = backup::finish_interrupted_restore(dir_.path());
        ASSERT_TRUE(restored) << restored.error();
        auto finished = core::account::finish_interrupted_change(
            dir_.path(), password_change::safety_snapshot());
        ASSERT_TRUE(finished) << finished.error();
        const std::string in_force = password_in_force();
        EXPECT_NE(in_force, "neither");
        outcomes.insert(in_force);
        EXPECT_FALSE(fs::exists(dir_.path() / core::account::kRecordName));
        EXPECT_FALSE(fs::exists(dir_.path() / ".restore_pending"));
        if (finished->has_value()) {
            EXPECT_TRUE(core::account::AccountStore(dir_.path()).cloud_reauth_needed());
        }
        // Completed: the copies under the old password are gone.
        if (in_force == "new") {
            EXPECT_FALSE(fs::exists(dir_.path() / backup::kDatabaseSafetyName));
        }
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
}

TEST_F(LocalPasswordChange, ARecordThatDoesNotReadChangesNothing) {
    testing::write_file(dir_.path() / core::account::kRecordName, "{\"rekeyed\":");
    auto finished =
        core::account::finish_interrupted_change(dir_.path(), password_change::safety_snapshot());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().starts_with("Parse master password change record: "))
        << finished.error();
    EXPECT_EQ(password_in_force(), "old");
    EXPECT_TRUE(fs::exists(dir_.path() / core::account::kRecordName));
}

}  // namespace password_change_test
}  // namespace
}  // namespace corvane::desktop
