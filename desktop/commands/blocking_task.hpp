// Runs a command's database or decryption work on the blocking pool and awaits it;
// a task that does not complete answers internal "Task join: ...".
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/state/async_runtime.hpp"

namespace corvane::desktop::commands {

// `work` returns an AppResult<T>.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work) {
    using Result = std::invoke_result_t<Work&>;
    try {
        co_return co_await common::async::run_blocking(AsyncRuntime::current_blocking_pool(),
                                                       std::move(work));
    } catch (const std::exception& failure) {
        co_return Result(std::unexpect,
                         AppError::internal(std::string("Task join: ") + failure.what()));
    }
}

}  // namespace corvane::desktop::commands
