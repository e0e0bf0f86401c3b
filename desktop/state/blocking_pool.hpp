// The one way the program awaits blocking work (key derivation, database, file and
// keychain work, the blocking cloud requests): co_await on_blocking_pool(work) runs
// `work` on the blocking pool of the AsyncRuntime that the awaiting coroutine runs on,
// and resumes the coroutine on its own executor with the result, so that neither the
// runtime's threads nor the main thread ever wait on it.
//
// A throw from `work` is a task that did not complete: work that answers an AppResult
// answers internal "Task join: {what}"; any other work throws a std::runtime_error with
// that text to the awaiting coroutine (a command answers it as internal).
#pragma once

#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/blocking.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/state/async_runtime.hpp"

namespace corvane::desktop {

namespace detail {
template <class R>
inline constexpr bool kAnswersAppError = false;
template <class T>
inline constexpr bool kAnswersAppError<std::expected<T, AppError>> = true;
}  // namespace detail

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work) {
    using Result = std::invoke_result_t<Work&>;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::thread_pool& pool = AsyncRuntime::blocking_pool_of(executor);
    auto guarded = [fn = std::move(work)]() mutable -> Result {
        try {
            return fn();
        } catch (const std::exception& error) {
            std::string text = std::string("Task join: ") + error.what();
            if constexpr (detail::kAnswersAppError<Result>) {
                return Result(std::unexpect, AppError::internal(std::move(text)));
            } else {
                throw std::runtime_error(std::move(text));
            }
        }
    };
    co_return co_await common::async::run_blocking(pool, std::move(guarded));
}

}  // namespace corvane::desktop
