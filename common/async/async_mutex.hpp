// A mutex for coroutines on the async runtime: waiting for it suspends the task instead of
// blocking a worker thread, and a try-lock lets exit work skip a lock that a long flow
// holds. Waiters get the lock in the order they asked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::common::async {

class AsyncMutex {
public:
    // Holds the lock until destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        void release() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The lock if it is free now, without waiting.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(state_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    // Waits until the lock is free; the task resumes on its own executor.
    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                Waiter waiter{boost::asio::get_associated_executor(handler), std::move(handler)};
                std::unique_lock lock(state_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    resume(std::move(waiter));
                    return;
                }
                waiters_.push_back(std::move(waiter));
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool locked() const {
        std::lock_guard lock(state_);
        return locked_;
    }

private:
    // A suspended task, resumed on its own executor.
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    static void resume(Waiter waiter) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable {
            std::move(handler)();
        });
    }

    // The lock passes straight to the first waiter, so a newcomer cannot overtake it.
    void unlock() {
        std::unique_lock lock(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        resume(std::move(next));
    }

    mutable std::mutex state_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace corvane::common::async
