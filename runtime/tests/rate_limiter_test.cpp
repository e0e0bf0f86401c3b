/*
 * Checks UnlockRateLimiter against clocks the tests control, so waits are computed without
 * sleeping. Failures add up until a success clears them, and the count together with the time of
 * the latest failure gives the remaining wait. An attempt is counted as a failure when it is
 * admitted, and its outcome then clears the count or restarts the wait.
 */
#include "runtime/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/time.hpp"

namespace corvane::runtime {
namespace {
namespace rate_limiter_test {

// Unsigned, and large enough that going back 3600 seconds below does not wrap around.
constexpr std::uint64_t kStart = 1'700'000'000;

// The calendar time `seconds` after the epoch.
common::Timestamp at(std::uint64_t seconds) { return {static_cast<std::int64_t>(seconds), 0}; }

// Counts its readings of the calendar time.
class CountingClock final : public common::Clock {
public:
    common::Timestamp now() const override {
        ++reads;
        return at(kStart);
    }
    common::MonotonicInstant monotonic() const override { return {}; }
    // Mutable because now() is const and still has to count.
    mutable std::atomic<int> reads{0};
};

class RateLimiterTest : public ::testing::Test {
protected:
    void fail(int times) {
        for (int i = 0; i < times; ++i) limiter.record_failure();
    }

    // Must stay above the limiter: members are initialised in declaration order, and the limiter
    // is built from this clock.
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>(at(kStart));
    UnlockRateLimiter limiter{clock};
};

TEST_F(RateLimiterTest, WaitFollowsTheSchedule) {
    struct Case {
        int failures;
        std::uint64_t seconds_since;
        std::uint64_t wait;
    };
    // The steps are no wait below 3 failures, 5 seconds from 3, 30 from 5 and 300 from 10, with no
    // further growth at 40. Five failures 10 seconds ago leave 30 - 10 = 20, and a wait is over at
    // its exact end: 9 failures after 30 seconds give 0.
    const std::vector<Case> cases = {
        {0, 0, 0},  {2, 0, 0},  {3, 0, 5},    {3, 2, 3},    {4, 5, 0},    {5, 10, 20},
        {9, 29, 1}, {9, 30, 0}, {10, 0, 300}, {10, 299, 1}, {10, 301, 0}, {40, 100, 200},
    };
    for (const auto& c : cases) {
        // The previous case moved the shared clock, so it goes back before the new failures are
        // recorded.
        clock->set(at(kStart));
        UnlockRateLimiter fresh{clock};
        for (int i = 0; i < c.failures; ++i) fresh.record_failure();
        clock->set(at(kStart + c.seconds_since));
        EXPECT_EQ(fresh.remaining_wait_secs(), c.wait)
            << c.failures << " failures, " << c.seconds_since << " s later";
    }
}

TEST_F(RateLimiterTest, SuccessResetsTheCount) {
    fail(12);
    EXPECT_EQ(limiter.remaining_wait_secs(), 300u);
    limiter.record_success();
    EXPECT_EQ(limiter.remaining_wait_secs(), 0u);
    EXPECT_EQ(limiter.failures(), 0u);
}

TEST_F(RateLimiterTest, ClockSetBackOrBeforeTheEpochGivesTheFullWait) {
    fail(5);
    clock->set(at(kStart - 3600));
    // Time that seems to run backwards counts as none elapsed: the wait stays 30 and does not grow
    // to 3630.
    EXPECT_EQ(limiter.remaining_wait_secs(), 30u);
    clock->set({-1, 0});
    EXPECT_EQ(limiter.remaining_wait_secs(), 30u);
    // A failure recorded before the epoch counts from 0.
    limiter.record_failure();
    clock->set(at(10));
    // Six failures still mean 30 seconds; counted from 0, 10 of them have passed.
    EXPECT_EQ(limiter.remaining_wait_secs(), 20u);
}

TEST_F(RateLimiterTest, BelowThreeFailuresTheClockIsNotRead) {
    const auto counted = std::make_shared<CountingClock>();
    UnlockRateLimiter counting{counted};
    counting.record_failure();
    counting.record_failure();
    // Recording a failure may read the clock itself, so the count restarts just before the call
    // under test.
    counted->reads = 0;
    EXPECT_EQ(counting.remaining_wait_secs(), 0u);
    EXPECT_EQ(counted->reads, 0);
}

TEST_F(RateLimiterTest, AttemptsCountFromTheMomentTheyAreAdmitted) {
    fail(2);
    auto first = limiter.begin_attempt();
    ASSERT_TRUE(first);
    // The first attempt is still running: it already counts as the third failure.
    const auto second = limiter.begin_attempt();
    ASSERT_FALSE(second);
    // The refusal carries the seconds left to wait.
    EXPECT_EQ(second.error(), 5u);
    first->succeeded();
    EXPECT_EQ(limiter.remaining_wait_secs(), 0u);
    EXPECT_TRUE(limiter.begin_attempt());  // dropped unreported: a failure
    // One and not four: the success cleared the two earlier failures along with its own
    // provisional one.
    EXPECT_EQ(limiter.failures(), 1u);
}

TEST_F(RateLimiterTest, FailedAttemptRestartsTheWaitWhenItEnds) {
    fail(2);
    auto attempt = limiter.begin_attempt();
    ASSERT_TRUE(attempt);
    clock->set(at(kStart + 4));  // the derivation took a while
    attempt->failed();
    clock->set(at(kStart + 6));
    // The 5 seconds run from the end at +4, so 3 remain at +6; counted from admission, the wait
    // would already be over.
    EXPECT_EQ(limiter.remaining_wait_secs(), 3u);
}

TEST_F(RateLimiterTest, ParallelAttemptsCannotPassTheWaitTogether) {
    std::atomic<int> admitted{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (auto attempt = limiter.begin_attempt()) ++admitted;  // each one fails
            }
        });
    }
    // Destroying a jthread joins it, so all 400 tries are finished before the counts are read.
    threads.clear();
    // With the clock standing still, exactly three failures fit before the wait.
    EXPECT_EQ(admitted.load(), 3);
    EXPECT_EQ(limiter.failures(), 3u);
}

}  // namespace rate_limiter_test
}  // namespace
}  // namespace corvane::runtime
