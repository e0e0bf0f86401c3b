// What the commands over the account protocols of core/account share: the host the
// protocols run in (the cloud session's, desktop/services/cloud_session.hpp), the blocking
// pool a command's protocol runs its blocking steps on, and the conversions between the
// two error types.
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/services/cloud_session.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// The blocking pool of the async runtime that `executor` belongs to.
boost::asio::thread_pool& blocking_pool(const boost::asio::any_io_executor& executor);

template <class T>
AppResult<T> from_core(core::CoreResult<T>&& result) {
    if (!result) return std::unexpected(AppError::from(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The inverse of AppError::from for the codes a refusal of the program carries back into
// a protocol (a cancelled ceremony, a changed session); `sync_conflict` becomes other.
core::CoreError to_core_error(const AppError& error);

}  // namespace corvane::desktop::commands
