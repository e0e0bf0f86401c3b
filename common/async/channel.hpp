// An unbounded channel between tasks of the async runtime: senders never wait, the
// one receiver suspends until a value arrives. When the last sender is gone the
// receiver drains what is queued and then reads "closed"; once the receiver is gone
// sends fail, so a producer notices that nobody listens any more.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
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

namespace detail {

template <class T>
struct ChannelState {
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    std::mutex mutex;
    std::deque<T> values;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::optional<Waiter> waiter;  // the receiver, when it is suspended

    // Called with `mutex` held; the waiter is resumed after it is released.
    std::optional<Waiter> take_waiter() { return std::exchange(waiter, std::nullopt); }

    static void resume(std::optional<Waiter> w) {
        if (!w) return;
        boost::asio::post(w->executor, [handler = std::move(w->handler)]() mutable {
            std::move(handler)();
        });
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false (and the value dropped) once the receiver is gone.
    bool send(T value) const {
        std::optional<typename detail::ChannelState<T>::Waiter> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->values.push_back(std::move(value));
            waiter = state_->take_waiter();
        }
        detail::ChannelState<T>::resume(std::move(waiter));
        return true;
    }

    bool receiver_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;  // moved from
        std::optional<typename detail::ChannelState<T>::Waiter> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) waiter = state_->take_waiter();
        }
        detail::ChannelState<T>::resume(std::move(waiter));
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->values);
    }

    // The next value in send order; none once every sender is gone and the queue
    // is drained. One receive at a time: the receiver is a single task.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->values.empty()) {
                    T value = std::move(state_->values.front());
                    state_->values.pop_front();
                    co_return std::optional<T>(std::move(value));
                }
                if (state_->senders == 0) co_return std::nullopt;
            }
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [this](auto handler) {
                    typename detail::ChannelState<T>::Waiter waiter{
                        boost::asio::get_associated_executor(handler), std::move(handler)};
                    std::unique_lock lock(state_->mutex);
                    if (!state_->values.empty() || state_->senders == 0) {
                        lock.unlock();
                        detail::ChannelState<T>::resume(std::move(waiter));
                        return;
                    }
                    state_->waiter.emplace(std::move(waiter));
                },
                boost::asio::use_awaitable);
        }
    }

    // A queued value without waiting, or none.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->values.empty()) return std::nullopt;
        T value = std::move(state_->values.front());
        state_->values.pop_front();
        return value;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane::common::async
