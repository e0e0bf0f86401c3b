// Runs a blocking call (a REST request, key derivation, database work) on the
// blocking pool and resumes the awaiting coroutine on its own executor with the
// result, so that the async runtime's threads never wait on the network.
//
//   auto page = co_await rest::run_blocking(pool, [&] {
//       return rest::pull_page(client, base, token, since, cursor);
//   });
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::core::rest {

// `f` must not throw (every function of this library reports failures as values).
// Whatever it captures by reference must outlive the awaiting coroutine's wait.
template <class F, class CompletionToken = const boost::asio::use_awaitable_t<>&>
auto run_blocking(boost::asio::thread_pool& pool, F f,
                  CompletionToken&& token = boost::asio::use_awaitable) {
    using Result = std::invoke_result_t<F&>;
    return boost::asio::async_initiate<CompletionToken, void(Result)>(
        [&pool](auto handler, F fn) {
            auto work = boost::asio::make_work_guard(handler);
            boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn),
                                     work = std::move(work)]() mutable {
                Result result = fn();
                auto executor = work.get_executor();
                boost::asio::dispatch(
                    executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            });
        },
        token, std::move(f));
}

}  // namespace corvane::core::rest
