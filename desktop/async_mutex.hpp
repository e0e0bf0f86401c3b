// The desktop program's name for the awaitable mutex of common.
#pragma once

#include "common/async/async_mutex.hpp"

namespace corvane::desktop {

using AsyncMutex = common::async::AsyncMutex;

}  // namespace corvane::desktop
