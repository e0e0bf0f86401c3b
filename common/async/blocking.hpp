// Awaiting work on the blocking pool: the calling task suspends, the function runs
// on a pool thread, and the task resumes on its own executor with the result, so
// key derivation, database and file work never hold up a thread of the async runtime.
//
// GCC 12 destroys a temporary of a co_await expression twice, and every awaited call
// is written for that (here and in the program's and core's pool helpers built on it):
// the helpers hold the work as a named object; a caller whose work owns memory
// (captures by value) or whose argument is an aggregate names it as well,
// `auto work = [...] { ... }; co_await on_blocking_pool(std::move(work));`, and work
// passed as a temporary captures by reference only, what it refers to living in the
// awaiting frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::common::async {

// The blocking tasks awaited from one execution context and not yet done with: a
// task may still be running on a pool that outlives the context, using objects
// that the context's owner destroys next, so the owner waits for them first.
class BlockingTasks final : public boost::asio::execution_context::service {
public:
    inline static boost::asio::execution_context::id id;

    explicit BlockingTasks(boost::asio::execution_context& context) : service(context) {}

    // Held by each task from the moment it is posted until it is destroyed: just
    // after it has run and handed its result back.
    class Ticket {
    public:
        explicit Ticket(BlockingTasks& tasks) : tasks_(&tasks) {
            std::lock_guard lock(tasks_->mutex_);
            ++tasks_->count_;
        }
        Ticket(Ticket&& other) noexcept : tasks_(std::exchange(other.tasks_, nullptr)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (tasks_ == nullptr) return;
            std::lock_guard lock(tasks_->mutex_);
            if (--tasks_->count_ == 0) tasks_->idle_.notify_all();
        }

    private:
        BlockingTasks* tasks_;
    };

    // Returns once no task holds a ticket. Called once the context has stopped, so
    // that no new task is posted meanwhile, and before any pool that the tasks may
    // be queued on is stopped, or a task dropped unrun would be waited for forever.
    void wait_until_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

inline void wait_for_blocking_tasks(boost::asio::execution_context& context) {
    boost::asio::use_service<BlockingTasks>(context).wait_until_idle();
}

// `pool` is an executor (or execution context) of the blocking pool. An exception
// thrown by `work` is rethrown in the awaiting task.
template <class Pool, class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Pool& pool, Work work) {
    using Result = std::invoke_result_t<Work&>;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::execution_context& context =
                boost::asio::query(home.get_executor(), boost::asio::execution::context);
            BlockingTasks::Ticket ticket(boost::asio::use_service<BlockingTasks>(context));
            boost::asio::post(pool, [&, handler = std::move(handler), home = std::move(home),
                                     ticket = std::move(ticket)]() mutable {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        result = true;
                    } else {
                        result.emplace(work());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                // The guard travels with the handler, so the pool thread
                // touches nothing of the runtime once it has posted: the
                // runtime may be gone by the time this lambda is destroyed.
                auto executor = home.get_executor();
                boost::asio::post(executor,
                                  [handler = std::move(handler), home = std::move(home)]() mutable {
                                      home.reset();
                                      std::move(handler)();
                                  });
            });
        },
        boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace corvane::common::async
