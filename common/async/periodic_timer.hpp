// A repeating timer on the async runtime whose ticks fall on a fixed schedule
// counted from its start: the first one period after the start, then every
// period. A tick that fell due while its task was busy is skipped, not made up:
// the next wait ends at the next mark of the schedule that is still ahead.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::common::async {

// The next mark to wait for: `due` while `after` has not passed it, otherwise the
// first mark start + k * period at or after `after` (the marks in between were
// missed and are skipped). The schedule never drifts.
template <class TimePoint, class Duration>
TimePoint next_tick_after(TimePoint start, Duration period, TimePoint due, TimePoint after) {
    if (after <= due) return due;
    const auto elapsed = (after - start) / period;  // whole periods since the start
    const TimePoint mark = start + elapsed * period;
    return mark == after ? mark : mark + period;
}

template <class Clock>
class BasicPeriodicTimer {
public:
    using duration = typename Clock::duration;
    using time_point = typename Clock::time_point;

    template <class Executor>
    BasicPeriodicTimer(const Executor& executor, duration period)
        : timer_(executor), period_(period), start_(Clock::now()), due_(start_ + period) {}

    // Waits for the next tick of the schedule; true when it came, false when the
    // timer was cancelled.
    boost::asio::awaitable<bool> tick() {
        timer_.expires_at(due_);
        auto [error] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error == boost::asio::error::operation_aborted) co_return false;
        const time_point fired = due_;
        due_ = next_tick_after(start_, period_, fired + period_, Clock::now());
        co_return true;
    }

    // Ends a pending tick with false.
    void cancel() { timer_.cancel(); }

    time_point next_due() const noexcept { return due_; }

private:
    boost::asio::basic_waitable_timer<Clock> timer_;
    duration period_;
    time_point start_;
    time_point due_;
};

using PeriodicTimer = BasicPeriodicTimer<std::chrono::steady_clock>;

}  // namespace corvane::common::async
