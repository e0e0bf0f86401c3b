#include "desktop/state/auto_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/services/auto_lock_checker.hpp"
#include "desktop/state/input_activity.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace auto_lock_test {

using std::chrono::seconds;

class AutoLock : public testing::LockedStateTest {
protected:
    void SetUp() override {
        LockedStateTest::SetUp();
        manager_ = state_->auto_lock();
    }

    // The fake clock's monotonic reading in whole seconds, as the manager reads it.
    std::uint64_t now_secs() const {
        return static_cast<std::uint64_t>(
            std::chrono::floor<seconds>(clock_->monotonic().time_since_epoch()).count());
    }

    // Runs the checker for `polls` intervals of the fake clock, `between` running after
    // each pause and before the look; then stops it.
    std::size_t locks_over(int polls, const std::function<void(int)>& between = {}) {
        int poll = 0;
        run_auto_lock_checker(manager_, *state_, shell_, [&] {
            clock_->advance(seconds(10));
            if (between) between(poll);
            if (++poll > polls) manager_->stop();
        });
        std::size_t locks = 0;
        for (const auto& entry : log_.entries()) {
            if (entry == "emit auto-lock null") ++locks;
        }
        return locks;
    }

    std::shared_ptr<AutoLockManager> manager_;
};

TEST_F(AutoLock, LocksAtTheFirstCheckAfterTheTimeoutAndNotBefore) {
    unlock();
    manager_->record_activity();
    const std::uint64_t last = now_secs();
    std::uint64_t locked_at = 0;
    int poll = 0;
    run_auto_lock_checker(manager_, *state_, shell_, [&] {
        // The time of the check that just ran, if it locked.
        if (locked_at == 0 && !state_->session()->is_unlocked()) locked_at = now_secs();
        clock_->advance(seconds(10));
        if (++poll > 40) manager_->stop();
    });
    EXPECT_EQ(locked_at - last, 300u);
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"emit auto-lock null"}));
}

TEST_F(AutoLock, ActivityEveryHundredSecondsKeepsTheVaultOpen) {
    unlock();
    EXPECT_EQ(locks_over(200,
                         [&](int poll) {
                             if (poll % 10 == 0) manager_->record_activity();
                         }),
              0u);
    EXPECT_TRUE(state_->session()->is_unlocked());
}

// Typing into an item every 7 s with a one-minute auto-lock: the window's input holds
// the lock off for ten minutes, stamped at most once per few seconds; once the typing
// stops the vault locks a minute later. Input and checks run second by second on the
// fake clock.
TEST_F(AutoLock, InputInAWindowHoldsTheLockOffAndAnIdleWindowStillLocks) {
    unlock();
    manager_->set_timeout_secs(60);
    manager_->record_activity();
    int stamps = 0;
    bool locked = false;
    for (int second = 1; second <= 600 && !locked; ++second) {
        clock_->advance(seconds(1));
        if (second % 7 == 0 && record_input_activity(*manager_)) ++stamps;
        // Keys of one word come many times a second: one stamp is enough.
        if (second % 7 == 0 && record_input_activity(*manager_)) ++stamps;
        if (second % 10 == 0) locked = check_auto_lock(*manager_, *state_, shell_);
    }
    EXPECT_FALSE(locked);
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_EQ(stamps, 600 / 7);

    const std::uint64_t last_input = manager_->last_activity_secs();
    std::uint64_t locked_at = 0;
    for (int check = 0; check < 20 && locked_at == 0; ++check) {
        clock_->advance(seconds(10));
        if (check_auto_lock(*manager_, *state_, shell_)) locked_at = now_secs();
    }
    ASSERT_NE(locked_at, 0u);
    EXPECT_GE(locked_at - last_input, 60u);
    EXPECT_LT(locked_at - last_input, 70u);
    EXPECT_FALSE(state_->session()->is_unlocked());
}

TEST_F(AutoLock, AZeroTimeoutNeverLocksAndALowerOneActsAtTheNextCheck) {
    unlock();
    manager_->record_activity();
    manager_->set_timeout_secs(0);
    EXPECT_EQ(locks_over(1000), 0u);
    EXPECT_TRUE(state_->session()->is_unlocked());

    manager_ = std::make_shared<AutoLockManager>(clock_);
    manager_->record_activity();
    // 120 s idle at 300, then 60: the next check locks.
    EXPECT_EQ(locks_over(13,
                         [&](int poll) {
                             if (poll == 11) manager_->set_timeout_secs(60);
                         }),
              1u);
    EXPECT_FALSE(state_->session()->is_unlocked());
}

TEST_F(AutoLock, ALockedVaultIsLeftAloneAndLockingDoesNotResetTheIdleTime) {
    manager_->record_activity();
    EXPECT_EQ(locks_over(100), 0u);
    EXPECT_TRUE(log_.entries().empty());

    unlock();
    manager_ = std::make_shared<AutoLockManager>(clock_);
    manager_->record_activity();
    clock_->advance(seconds(1000));
    EXPECT_TRUE(check_auto_lock(*manager_, *state_, shell_));
    EXPECT_EQ(manager_->idle_secs(), 1000u);
    EXPECT_FALSE(check_auto_lock(*manager_, *state_, shell_));
}

TEST_F(AutoLock, AWallClockSetBackDoesNotHoldAutoLockOff) {
    clock_->set({1'900'000'000, 0});
    unlock();
    manager_->record_activity();
    // The calendar clock goes back a day; the monotonic reading goes on.
    clock_->set({1'899'913'600, 0});
    clock_->advance(seconds(300));
    EXPECT_EQ(manager_->idle_secs(), 300u);
    EXPECT_TRUE(check_auto_lock(*manager_, *state_, shell_));
}

TEST_F(AutoLock, TheThreadEndsOnceRunningIsCleared) {
    bool looked_after_stop = false;
    manager_->stop();
    run_auto_lock_checker(manager_, *state_, shell_, [&] { looked_after_stop = true; });
    EXPECT_FALSE(looked_after_stop);

    manager_ = std::make_shared<AutoLockManager>(clock_);
    unlock();
    clock_->advance(seconds(10'000));
    // Stopped during the pause: the check after it does not run.
    run_auto_lock_checker(manager_, *state_, shell_, [&] { manager_->stop(); });
    EXPECT_TRUE(state_->session()->is_unlocked());
}

// The program's manager, on the system clock, times activity on the boot-time clock.
TEST(AutoLockSystemClock, ActivityIsTimedOnTheBootTimeClock) {
    timespec boot{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    AutoLockManager manager(std::make_shared<common::SystemClock>());
    manager.record_activity();
    EXPECT_GE(manager.last_activity_secs(), static_cast<std::uint64_t>(boot.tv_sec));
    EXPECT_LE(manager.last_activity_secs(), static_cast<std::uint64_t>(boot.tv_sec) + 5);
}

}  // namespace auto_lock_test
}  // namespace
}  // namespace corvane::desktop
