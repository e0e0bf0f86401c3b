/*
 * Tests the coroutine mutex, the channel, the hand-off of blocking work to a pool and the periodic
 * timer. The coroutine tests spawn onto an io_context that runs on the test's own thread, so its
 * handlers take turns and a posted handler can act while a coroutine is suspended. Results are
 * checked after run returns, when no work is left. The timer tests use fixed time points or a
 * clock set by hand, so they do not depend on real time.
 */
#include "common/async/async_mutex.hpp"
#include "common/async/blocking.hpp"
#include "common/async/channel.hpp"
#include "common/async/periodic_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <string>
#include <vector>

namespace corvane::common::async {
namespace {
namespace async_test {

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAskedAndTryLockNeverWaits) {
    boost::asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> order;

    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    // The captures live in this closure, not in the coroutine's frame, so it must be a named local
    // that outlives io.run. The name is passed by value and so is kept in the frame.
    auto waiter = [&](std::string name) -> boost::asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(name + " in");
        // Holding the lock: nobody else gets it, not even through try_lock.
        EXPECT_FALSE(mutex.try_lock());
        // The guard is released only after this line, as the coroutine ends, so "out" must come
        // before the next waiter's "in".
        order.push_back(name + " out");
    };
    boost::asio::co_spawn(io, waiter("first"), boost::asio::detached);
    boost::asio::co_spawn(io, waiter("second"), boost::asio::detached);
    // Queued behind both: they are waiting by the time the lock is given up.
    boost::asio::post(io, [&] {
        EXPECT_TRUE(order.empty());
        // Dropping the guard gives up the lock. It goes to "first", and on to "second" when the
        // guard in "first" is destroyed.
        held.reset();
    });
    io.run();
    EXPECT_EQ(order,
              (std::vector<std::string>{"first in", "first out", "second in", "second out"}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AFreeLockIsTakenAtOnce) {
    boost::asio::io_context io;
    AsyncMutex mutex;
    bool ran = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            // Stays false if the coroutine never gets this far or if the lock is not held under
            // the guard.
            ran = mutex.locked();
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(mutex.locked());
}

TEST(Channel, DeliversInSendOrderThenReportsClosedOnceEverySenderIsGone) {
    boost::asio::io_context io;
    auto [sender, receiver] = make_channel<int>();
    std::vector<std::optional<int>> got;
    boost::asio::co_spawn(
        io,
        [&, rx = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
            for (;;) {
                auto value = co_await rx.receive();
                // The empty value is recorded too, so the end of the channel shows up as the last
                // element of got.
                got.push_back(value);
                if (!value) co_return;
            }
        },
        boost::asio::detached);
    // The receiver is suspended on an empty channel before anything is sent.
    boost::asio::post(io, [&, tx = std::move(sender)]() mutable {
        EXPECT_TRUE(got.empty());
        // A second sender, made before the first is moved into gone and destroyed. The channel
        // then goes from two senders to one and has to stay open.
        Sender<int> copy = tx;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(copy.send(2));
        { Sender<int> gone = std::move(tx); }
        // The end of this handler destroys copy, the last sender, which is what gives the receiver
        // its closing nullopt after the 3.
        EXPECT_TRUE(copy.send(3));  // one sender left: still open
    });
    io.run();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_TRUE(sender.send("queued"));
    EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("queued"));
    { auto gone = std::move(receiver); }
    // The receiver was moved into a block-local that has just been destroyed, so the moved-from
    // variable no longer keeps the channel's receiving end alive.
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.send("nobody listens"));
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::thread::id worker;
    std::thread::id resumed;
    int answer = 0;
    bool threw = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            answer = co_await run_blocking(pool, [&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            resumed = std::this_thread::get_id();
            // Covers work that returns nothing, which has no value to carry back.
            co_await run_blocking(pool, [] {});
            try {
                // The exception is thrown on the pool's thread and must come out of co_await in
                // the coroutine. The return type is spelled out because a body that only throws
                // would deduce void.
                co_await run_blocking(pool, []() -> int { throw std::runtime_error("failed"); });
            } catch (const std::runtime_error&) {
                threw = true;
            }
        },
        boost::asio::detached);
    // Does not return while the coroutine is away on the pool, because co_spawn keeps work
    // outstanding on the context.
    io.run();
    pool.join();
    EXPECT_EQ(answer, 42);
    // io.run ran on this thread, so the current id is the caller's: the work must have run
    // elsewhere and the coroutine must have come back here.
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());
    EXPECT_TRUE(threw);
}

TEST(PeriodicTimer, MissedTicksAreSkippedAndTheScheduleDoesNotDrift) {
    using S = std::chrono::seconds;
    struct Case {
        // Seconds from the start: the mark waited for, the time at which the next one is worked
        // out, and the mark expected. In each row that is the first mark at or after both.
        int due, after, next;
    };
    // Start 0, period 30: the marks are 30, 60, 90, ...
    const Case cases[] = {
        {60, 31, 60},    // on time: the next mark
        {60, 60, 60},    // exactly due: not skipped
        {60, 70, 90},    // 60 missed
        {60, 125, 150},  // 60, 90 and 120 missed
        {60, 150, 150},  // landing on a mark keeps it
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::time_point{};
        EXPECT_EQ(next_tick_after(start, S(30), start + S(c.due), start + S(c.after)),
                  start + S(c.next))
            << c.due << " " << c.after;
    }
}

// A clock the test moves by hand, so the timer's waits end without sleeping.
struct ManualClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    // Static because a clock's now is static. The value outlasts a test, so each user of the clock
    // has to set it first.
    static inline std::atomic<rep> ticks{0};
    static time_point now() noexcept { return time_point(duration(ticks.load())); }
    static void set(std::chrono::seconds s) { ticks = duration(s).count(); }
};

TEST(PeriodicTimer, ATaskBusyPastSeveralMarksGetsOneTickThenTheNextMarkAhead) {
    using std::chrono::seconds;
    boost::asio::io_context io;
    ManualClock::set(seconds(1000));
    BasicPeriodicTimer<ManualClock> timer(io.get_executor(), seconds(30));
    // The first tick falls one period after construction, not at once.
    EXPECT_EQ(timer.next_due(), ManualClock::time_point(seconds(1030)));
    std::vector<bool> ticks;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // A sync of 70 s: the marks 1030 and 1060 both fell due meanwhile.
            ManualClock::set(seconds(1070));
            ticks.push_back(co_await timer.tick());
            // Counted from the start at 1000, not from the late tick: 1000 + 3 * 30 = 1090, where
            // 1070 + 30 would give 1100.
            EXPECT_EQ(timer.next_due(), ManualClock::time_point(seconds(1090)));
            ManualClock::set(seconds(1090));
            ticks.push_back(co_await timer.tick());
            EXPECT_EQ(timer.next_due(), ManualClock::time_point(seconds(1120)));
            // Nothing due now: the wait ends only through cancel.
            boost::asio::post(io, [&] { timer.cancel(); });
            // The posted cancel can run only once this wait suspends the coroutine. False tells a
            // cancelled wait from a tick.
            ticks.push_back(co_await timer.tick());
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(ticks, (std::vector<bool>{true, true, false}));
}

}  // namespace async_test
}  // namespace
}  // namespace corvane::common::async
