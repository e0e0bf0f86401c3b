/*
 * Drives a PasskeyManager by hand, next to a session handle and a sync manager, and reads its
 * decisions back from the outside. A test gets a lease from begin, may run an installation through
 * it, then looks at what a later begin answers and at how far the session generation and the
 * configuration version have moved. When a lease ends matters as much as the calls do, because a
 * second ceremony is refused while one is running; inner scopes and optionals end leases at a
 * chosen point. Time moves through the manual timers, which are built on the clock that the
 * manager is given.
 */
#include "desktop/state/passkey_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/testing/passkey_doubles.hpp"

namespace corvane::desktop::passkey {
namespace {
namespace passkey_manager_test {

using std::chrono::seconds;

// Expected errors are built as AppError values with a second argument of 0, so the tests compare
// errors and not bare code strings.
AppError code(const char* auth_code) { return AppError::auth_request(auth_code, 0); }

// Key material handed to an installation; it notes when it is destroyed unused.
struct Material {
    // The counter is shared with the fixture, so it can still be read after the material that
    // raised it is gone.
    std::shared_ptr<int> destroyed;
    bool moved = false;
    explicit Material(std::shared_ptr<int> counter) : destroyed(std::move(counter)) {}
    // Copies the pointer instead of moving it, and marks the source, so a chain of moves still
    // counts once. After two moves three objects are destroyed: two are marked and skip the count,
    // the last one adds 1.
    Material(Material&& other) noexcept : destroyed(other.destroyed) { other.moved = true; }
    ~Material() {
        // Material that reaches an install step but is not moved out of it counts here too. The
        // steps in these tests leave it alone, so a test that reads the counter sets it to 0
        // first.
        if (!moved) ++*destroyed;
    }
};

// GoogleTest builds a new fixture for every test, so remembered ids, counters and the clock do not
// carry over from one test to the next. Within a test they do, which is why the loops below take a
// fresh id per case.
class PasskeyManagerTest : public ::testing::Test {
protected:
    // An installation as the sign-in makes one: the session moves to a new generation.
    AppResult<int> install(const Lease& lease, bool* ran = nullptr) {
        // The snapshot and the version are read right before the call, so they match what install
        // checks them against. A refusal through this helper therefore comes from the lease, not
        // from stale values.
        const core::session::SessionSnapshot snapshot = session_->session_snapshot();
        return lease.install(session_, sync_, snapshot.generation, snapshot.unlocked,
                             sync_->configuration_version(), Material(destroyed_),
                             [&](Material&&) -> AppResult<int> {
                                 // Set from inside the step, which lets a test tell a step that
                                 // was reached from one that was refused beforehand.
                                 if (ran != nullptr) *ran = true;
                                 session_->lock();
                                 // An arbitrary recognisable result; one test compares it to show
                                 // that install hands the step's value back.
                                 return 7;
                             });
    }

    // The session and configuration as a rollback leaves them.
    struct Seen {
        std::uint64_t generation;
        std::uint64_t version;
        // Comparing both counters at once makes a rollback that moves one of them too far, or not
        // at all, fail a single expectation.
        bool operator==(const Seen&) const = default;
    };
    Seen seen() const { return {session_->generation(), sync_->configuration_version()}; }

    // Members are initialised in the order they are declared. The clock has to come before the
    // timers, manager and session that receive it, and the session before the sync manager.
    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(common::Timestamp{3'600, 0});
    std::shared_ptr<testing::ManualCeremonyTimers> timers_ =
        std::make_shared<testing::ManualCeremonyTimers>(clock_);
    std::shared_ptr<PasskeyManager> manager_ = std::make_shared<PasskeyManager>(clock_, timers_);
    std::shared_ptr<core::session::SessionHandle> session_ =
        std::make_shared<core::session::SessionHandle>(clock_);
    // The transport is an unavailable one, so these tests need no service to talk to.
    std::shared_ptr<core::sync::SyncManager> sync_ =
        core::sync::SyncManager::with_client(session_, core::rest::unavailable_transport());
    std::shared_ptr<int> destroyed_ = std::make_shared<int>(0);
    const common::Uuid a_ = common::Uuid::new_v4();
    const common::Uuid b_ = common::Uuid::new_v4();
};

// The refusal is the same for a different id and for the running id itself: what blocks a begin is
// the live lease, not the id.
TEST_F(PasskeyManagerTest, OneCeremonyAtATime) {
    auto first = manager_->begin(a_);
    ASSERT_TRUE(first);
    EXPECT_EQ(manager_->begin(b_).error(), code("auth/passkey_busy"));
    EXPECT_EQ(manager_->begin(a_).error(), code("auth/passkey_busy"));
    // The refusals left the running ceremony as it was.
    EXPECT_TRUE(first->ensure());
    // Moving the lease into an optional lets the test end it before the scope closes. The
    // moved-from lease is still alive at the next begin and must no longer hold the ceremony.
    std::optional<Lease> ended(std::move(*first));
    ended.reset();
    EXPECT_TRUE(manager_->begin(b_));
}

TEST_F(PasskeyManagerTest, ACancelledIdIsRefusedForFiveMinutes) {
    // Before its begin: the interface gave up on it already.
    manager_->cancel(a_);
    EXPECT_EQ(manager_->begin(a_).error(), code("auth/passkey_canceled"));
    // The limit is exact: the id is still refused after 299 seconds and accepted at 300. The
    // refused begins in between do not prolong the wait.
    timers_->advance(seconds(299));
    EXPECT_EQ(manager_->begin(a_).error(), code("auth/passkey_canceled"));
    timers_->advance(seconds(1));
    // The returned lease is a temporary that ends with this statement, so the next begin does not
    // find a ceremony running.
    EXPECT_TRUE(manager_->begin(a_));

    // While it runs: its lease sees it, and a new begin of it is refused as cancelled.
    auto running = manager_->begin(b_);
    ASSERT_TRUE(running);
    manager_->cancel(b_);
    EXPECT_EQ(running->ensure().error(), code("auth/passkey_canceled"));
    // The lease is still alive here, yet the answer is cancelled and not busy, so the cancelled
    // ids take precedence over the running ceremony.
    EXPECT_EQ(manager_->begin(b_).error(), code("auth/passkey_canceled"));
}

TEST_F(PasskeyManagerTest, CancelAllStopsOnlyTheRunningCeremony) {
    // With nothing running this must leave no trace, or the begin that follows would be refused.
    manager_->cancel_all();
    {
        auto running = manager_->begin(a_);
        ASSERT_TRUE(running);
        EXPECT_TRUE(running->ensure());
        manager_->cancel_all();
        EXPECT_EQ(running->ensure().error(), code("auth/passkey_canceled"));
        // It stays the running one until its lease ends.
        EXPECT_EQ(manager_->begin(b_).error(), code("auth/passkey_busy"));
    }
    // Nothing was remembered against the id.
    EXPECT_TRUE(manager_->begin(a_));
}

TEST_F(PasskeyManagerTest, ACompletedSignInCanBeUndoneForFiveMinutes) {
    {
        // The block ends the lease, so what follows deals with a finished sign-in and not with a
        // running one.
        auto lease = manager_->begin(a_);
        ASSERT_TRUE(lease);
        ASSERT_EQ(install(*lease), AppResult<int>(7));
    }
    const Seen installed = seen();
    // A remembered installation blocks its own id with a conflict, because a second sign-in under
    // that id would make it unclear which one a cancel undoes.
    EXPECT_EQ(manager_->begin(a_).error(), code("auth/passkey_conflict"));
    timers_->advance(seconds(299));
    manager_->cancel(a_);
    // The session locked, then the configuration it came with was forgotten.
    EXPECT_EQ(seen(), (Seen{installed.generation + 1, installed.version + 1}));
    // The id is now a cancelled one.
    EXPECT_EQ(manager_->begin(a_).error(), code("auth/passkey_canceled"));

    {
        auto lease = manager_->begin(b_);
        ASSERT_TRUE(lease);
        ASSERT_TRUE(install(*lease));
    }
    const Seen later = seen();
    // At exactly 300 seconds the installation is too old to undo, so the cancel leaves both
    // counters where they were. One second less, as above, still rolls back.
    timers_->advance(seconds(300));
    manager_->cancel(b_);
    EXPECT_EQ(seen(), later);
}

TEST_F(PasskeyManagerTest, TheRollbackTouchesOnlyWhatIsStillTheInstalledSession) {
    struct Case {
        const char* name;
        std::function<void(core::session::SessionHandle&, core::sync::SyncManager&)> meanwhile;
        // Counted from after the meanwhile step, so the changes that the step makes itself are not
        // part of it.
        std::uint64_t generation_step;  // what the rollback adds
        std::uint64_t version_step;
    };
    // Two checks decide the rollback. If the generation has moved on, both counters stay as they
    // are. If it has not, the session is locked, and the configuration is forgotten when its
    // version is at most one past the installed one: one clear still gives 1 and 1, two clears
    // give 1 and 0.
    const std::vector<Case> cases = {
        {"nothing happened", [](auto&, auto&) {}, 1, 1},
        // The cloud sign-in that follows the installation advances the version once.
        {"the cloud session was set up", [](auto&, auto& sync) { sync.clear(); }, 1, 1},
        {"the configuration changed twice",
         [](auto&, auto& sync) {
             sync.clear();
             sync.clear();
         },
         1, 0},
        {"the vault was locked", [](auto& session, auto&) { session.lock(); }, 0, 0},
    };
    for (const Case& c : cases) {
        const common::Uuid id = common::Uuid::new_v4();
        {
            auto lease = manager_->begin(id);
            ASSERT_TRUE(lease) << c.name;
            ASSERT_TRUE(install(*lease)) << c.name;
        }
        c.meanwhile(*session_, *sync_);
        const Seen before = seen();
        manager_->cancel(id);
        EXPECT_EQ(seen(),
                  (Seen{before.generation + c.generation_step, before.version + c.version_step}))
            << c.name;
    }
}

TEST_F(PasskeyManagerTest, AnInstallationRefusedLeavesNoMaterialBehind) {
    auto lease = manager_->begin(a_);
    ASSERT_TRUE(lease);
    const core::session::SessionSnapshot snapshot = session_->session_snapshot();
    const std::uint64_t version = sync_->configuration_version();
    bool ran = false;
    auto step = [&](Material&&) -> AppResult<int> {
        ran = true;
        return 1;
    };
    struct Case {
        const char* name;
        std::uint64_t generation;
        bool unlocked;
        std::uint64_t version;
    };
    // Each row departs from the current state in one value, so a check that was dropped from
    // install shows up as one failing row.
    const std::vector<Case> changed = {
        {"another generation", snapshot.generation + 1, snapshot.unlocked, version},
        {"another unlocked state", snapshot.generation, !snapshot.unlocked, version},
        {"another configuration", snapshot.generation, snapshot.unlocked, version + 1},
    };
    for (const Case& c : changed) {
        *destroyed_ = 0;
        // The same lease serves the three refusals, so a refused installation must not end or
        // cancel it.
        const auto result = lease->install(session_, sync_, c.generation, c.unlocked, c.version,
                                           Material(destroyed_), step);
        EXPECT_EQ(result.error(), AppError::session_locked("Cloud or vault session changed"))
            << c.name;
        // Read after the statement that owned the temporary, so the count is 1 whether install
        // moved the material or left it in place.
        EXPECT_EQ(*destroyed_, 1) << c.name;
    }
    EXPECT_FALSE(ran);

    // A lock before the installation: it does not run at all.
    manager_->cancel_all();
    *destroyed_ = 0;
    EXPECT_EQ(install(*lease, &ran).error(), code("auth/passkey_canceled"));
    EXPECT_FALSE(ran);
    EXPECT_EQ(*destroyed_, 1);
}

TEST_F(PasskeyManagerTest, AFailedInstallationIsNotRemembered) {
    {
        auto lease = manager_->begin(a_);
        ASSERT_TRUE(lease);
        const core::session::SessionSnapshot snapshot = session_->session_snapshot();
        const auto result = lease->install(
            session_, sync_, snapshot.generation, snapshot.unlocked, sync_->configuration_version(),
            Material(destroyed_),
            [](Material&&) -> AppResult<int> { return std::unexpected(AppError::internal("no")); });
        EXPECT_EQ(result.error(), AppError::internal("no"));
    }
    // Taken after the lease has ended, so the cancel below is measured on its own.
    const Seen after = seen();
    // Accepted and not answered with a conflict, which shows that the failed attempt was not kept.
    EXPECT_TRUE(manager_->begin(a_));
    manager_->cancel(a_);
    EXPECT_EQ(seen(), after);
}

TEST_F(PasskeyManagerTest, CancellingARunningSignInUndoesItAtOnce) {
    struct Case {
        const char* name;
        std::function<void(PasskeyManager&, const common::Uuid&)> cancel;
        // Null means that the begin succeeds: cancelling by id remembers the id, while cancel_all
        // does not.
        const char* begin_again;  // what a new begin of the id gives afterwards
    };
    const std::vector<Case> cases = {
        {"by its id", [](PasskeyManager& m, const common::Uuid& id) { m.cancel(id); },
         "auth/passkey_canceled"},
        {"by the lock sequence", [](PasskeyManager& m, const common::Uuid&) { m.cancel_all(); },
         nullptr},
    };
    for (const Case& c : cases) {
        const common::Uuid id = common::Uuid::new_v4();
        auto lease = manager_->begin(id);
        ASSERT_TRUE(lease) << c.name;
        ASSERT_TRUE(install(*lease)) << c.name;
        const Seen installed = seen();
        // The lease is still held, so the undo has to happen inside the cancel and not wait for
        // the lease to end.
        c.cancel(*manager_, id);
        EXPECT_EQ(seen(), (Seen{installed.generation + 1, installed.version + 1})) << c.name;
        std::optional<Lease> ending(std::move(*lease));
        ending.reset();
        // The end of a cancelled lease rolls back again, and finds nothing left of it.
        EXPECT_EQ(seen(), (Seen{installed.generation + 1, installed.version + 1})) << c.name;
        // A granted lease lives until the end of this pass, which frees the manager for the next
        // case.
        const auto again = manager_->begin(id);
        if (c.begin_again != nullptr) {
            EXPECT_EQ(again.error(), code(c.begin_again)) << c.name;
        } else {
            EXPECT_TRUE(again) << c.name;
        }
    }
}

TEST_F(PasskeyManagerTest, TheMemoryStaysBounded) {
    // The 65th cancelled id empties the cancelled ids before it is recorded.
    std::vector<common::Uuid> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back(common::Uuid::new_v4());
        manager_->cancel(ids.back());
    }
    EXPECT_EQ(manager_->begin(ids.front()).error(), code("auth/passkey_canceled"));
    const common::Uuid last = common::Uuid::new_v4();
    manager_->cancel(last);
    // The first and the last of the 64 are both accepted again, so the whole set was emptied and
    // not just its oldest entry.
    EXPECT_TRUE(manager_->begin(ids.front()));
    EXPECT_TRUE(manager_->begin(ids.back()));
    EXPECT_EQ(manager_->begin(last).error(), code("auth/passkey_canceled"));

    // The 17th remembered installation pushes out the oldest.
    std::vector<common::Uuid> installed;
    for (int i = 0; i < 17; ++i) {
        installed.push_back(common::Uuid::new_v4());
        auto lease = manager_->begin(installed.back());
        ASSERT_TRUE(lease);
        ASSERT_TRUE(install(*lease));
        // One second between installations gives them distinct ages. The 17 seconds in total stay
        // far below the 300 second limit, so the first one is lost to the bound and not to its
        // age.
        timers_->advance(seconds(1));
    }
    EXPECT_TRUE(manager_->begin(installed[0]));
    for (std::size_t i = 1; i < installed.size(); ++i) {
        EXPECT_EQ(manager_->begin(installed[i]).error(), code("auth/passkey_conflict")) << i;
    }
}

}  // namespace passkey_manager_test
}  // namespace
}  // namespace corvane::desktop::passkey
