// The small synchronisation pieces a ceremony is made of. A ceremony waits for the first
// of several things (a cancellation, the authenticator's answer, a timer, a session
// change): each source notifies one `Wakeup`, and the waiting task looks at every source
// in a fixed order each time it wakes. Sources notify from any thread; the waiting task
// resumes on its own executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::desktop::passkey {

// Wakes one waiting task. A notification that arrives while nobody waits is kept, so
// the next wait returns at once: nothing notified between two looks is lost.
class Wakeup {
public:
    void notify() {
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (waiter_) {
                waiter = std::exchange(waiter_, std::nullopt);
            } else {
                pending_ = true;
            }
        }
        if (waiter) resume(std::move(*waiter));
    }

    // One waiter at a time.
    boost::asio::awaitable<void> wait() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                Waiter waiter{boost::asio::get_associated_executor(handler), std::move(handler)};
                std::unique_lock lock(mutex_);
                if (std::exchange(pending_, false)) {
                    lock.unlock();
                    resume(std::move(waiter));
                    return;
                }
                waiter_.emplace(std::move(waiter));
            },
            boost::asio::use_awaitable);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    static void resume(Waiter waiter) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable {
            std::move(handler)();
        });
    }

    std::mutex mutex_;
    bool pending_ = false;
    std::optional<Waiter> waiter_;
};

namespace detail {

struct CancelState {
    std::atomic<bool> value{false};
    std::mutex mutex;  // guards the listeners
    std::uint64_t next_listener = 0;
    std::map<std::uint64_t, std::shared_ptr<Wakeup>> listeners;
};

}  // namespace detail

class CancelReceiver;

// Keeps a wakeup notified of a cancel signal while it lives.
class CancelListening {
public:
    CancelListening(CancelListening&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    CancelListening(const CancelListening&) = delete;
    CancelListening& operator=(const CancelListening&) = delete;
    CancelListening& operator=(CancelListening&&) = delete;
    ~CancelListening() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->listeners.erase(id_);
    }

private:
    friend class CancelReceiver;
    CancelListening(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_;
};

// The reading side of a cancel signal; any number of them, on any thread.
class CancelReceiver {
public:
    bool cancelled() const noexcept { return state_->value.load(std::memory_order_acquire); }

    // `wakeup` is notified each time the signal is set, for as long as the result lives.
    [[nodiscard]] CancelListening listen(std::shared_ptr<Wakeup> wakeup) const {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t id = state_->next_listener++;
        state_->listeners.emplace(id, std::move(wakeup));
        return {state_, id};
    }

private:
    friend class CancelSignal;
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// A flag that starts false and only ever becomes true, with one setting side. Setting
// it again notifies the listeners again.
class CancelSignal {
public:
    CancelSignal() : state_(std::make_shared<detail::CancelState>()) {}

    void cancel() const {
        state_->value.store(true, std::memory_order_release);
        std::vector<std::shared_ptr<Wakeup>> listeners;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [id, wakeup] : state_->listeners) listeners.push_back(wakeup);
        }
        for (const auto& wakeup : listeners) wakeup->notify();
    }
    bool cancelled() const noexcept { return state_->value.load(std::memory_order_acquire); }
    CancelReceiver subscribe() const { return CancelReceiver(state_); }

private:
    std::shared_ptr<detail::CancelState> state_;
};

// A timer of a ceremony; dropping it stops it (a firing already under way on another
// thread may still run, so what it fires must be harmless late).
class CeremonyTimer {
public:
    virtual ~CeremonyTimer() = default;
};

// The timers of ceremonies: the executor's steady timers in the program; in tests, timers
// that fire as the test's clock is moved past their due time.
class CeremonyTimers {
public:
    using duration = std::chrono::nanoseconds;

    virtual ~CeremonyTimers() = default;
    // Runs `fire` on `executor` once `delay` has passed, unless the timer is dropped first.
    [[nodiscard]] virtual std::unique_ptr<CeremonyTimer> start_timer(
        boost::asio::any_io_executor executor, duration delay, std::function<void()> fire) = 0;
};

std::shared_ptr<CeremonyTimers> steady_ceremony_timers();

}  // namespace corvane::desktop::passkey
