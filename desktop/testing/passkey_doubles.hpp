// Stand-ins around a passkey ceremony for tests: ceremony timers on a fake clock, and a
// main thread that is a thread of the test's own running an io_context.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/time.hpp"
#include "desktop/os/main_thread.hpp"
#include "desktop/state/passkey_signals.hpp"

namespace corvane::desktop::testing {

// Timers on the test's fake clock: they fire, on their executors, when `advance` moves the
// clock past their due time.
class ManualCeremonyTimers final : public passkey::CeremonyTimers {
public:
    explicit ManualCeremonyTimers(std::shared_ptr<common::FakeClock> clock)
        : clock_(std::move(clock)) {}

    std::unique_ptr<passkey::CeremonyTimer> start_timer(boost::asio::any_io_executor executor,
                                                        duration delay,
                                                        std::function<void()> fire) override {
        auto entry = std::make_shared<Entry>();
        entry->executor = std::move(executor);
        entry->fire = std::move(fire);
        {
            std::lock_guard lock(state_->mutex);
            entry->due = clock_->monotonic() + delay;
            state_->entries.push_back(entry);
        }
        return std::make_unique<Timer>(entry);
    }

    // Moves the clock on by `by` and fires the timers then due.
    void advance(duration by) {
        std::vector<std::shared_ptr<Entry>> due;
        {
            std::lock_guard lock(state_->mutex);
            clock_->advance(by);
            const common::MonotonicInstant now = clock_->monotonic();
            auto& entries = state_->entries;
            for (auto it = entries.begin(); it != entries.end();) {
                if ((*it)->due <= now) {
                    due.push_back(*it);
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& entry : due) {
            boost::asio::post(entry->executor, [entry] {
                if (!entry->stopped.load()) entry->fire();
            });
        }
    }

    // Timers started and not yet fired or stopped.
    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::ranges::count_if(
            state_->entries, [](const auto& entry) { return !entry->stopped.load(); }));
    }

private:
    struct Entry {
        boost::asio::any_io_executor executor;
        common::MonotonicInstant due;
        std::function<void()> fire;
        std::atomic<bool> stopped{false};
    };
    class Timer final : public passkey::CeremonyTimer {
    public:
        explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Timer() override { entry_->stopped.store(true); }

    private:
        std::shared_ptr<Entry> entry_;
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<common::FakeClock> clock_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A main thread of the test's own; `close` makes it refuse further jobs, as a main loop
// that has ended does.
class ThreadMainThread final : public os::MainThread {
public:
    ThreadMainThread() : thread_([this] { io_.run(); }) {}
    ~ThreadMainThread() override {
        work_.reset();
        thread_.join();
    }

    bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }
    bool post(std::function<void()> job) override {
        if (closed_.load()) return false;
        boost::asio::post(io_, std::move(job));
        return true;
    }

    void close() { closed_.store(true); }
    // Returns once every job posted before it has run.
    void drain() {
        std::promise<void> done;
        boost::asio::post(io_, [&] { done.set_value(); });
        done.get_future().wait();
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

}  // namespace corvane::desktop::testing
