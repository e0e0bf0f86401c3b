// Awaiting work on the blocking pool: the calling task suspends, the function runs
// on a pool thread, and the task resumes on its own executor with the result, so
// key derivation, database and file work never hold up a thread of the async runtime.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::common::async {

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
            boost::asio::post(
                pool, [&, handler = std::move(handler), home = std::move(home)]() mutable {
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
                    boost::asio::post(
                        executor, [handler = std::move(handler), home = std::move(home)]() mutable {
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
