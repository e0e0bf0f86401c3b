/*
 * Checks that the coroutine mutex hands itself to waiters in the order they asked and that
 * try_lock answers at once. Everything runs on one thread inside io.run(), so the order of the
 * recorded steps is deterministic. A guard owns the lock and gives it up when it is reset or
 * destroyed.
 */
#include "desktop/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAskedAndTryLockNeverWaits) {
    boost::asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> order;

    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    // The name is taken by value so that it lives in the coroutine's frame. The captures stay in
    // the lambda object, which therefore has to outlive io.run().
    auto waiter = [&](std::string name) -> boost::asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(name + " in");
        // Holding the lock: nobody else gets it, not even through try_lock.
        EXPECT_FALSE(mutex.try_lock());
        order.push_back(name + " out");
    };
    boost::asio::co_spawn(io, waiter("first"), boost::asio::detached);
    boost::asio::co_spawn(io, waiter("second"), boost::asio::detached);
    // Queued behind both: they are waiting by the time the lock is given up.
    boost::asio::post(io, [&] {
        EXPECT_TRUE(order.empty());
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
            // Read while the guard is still alive; the lock is free again once the coroutine ends.
            ran = mutex.locked();
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace corvane::desktop
