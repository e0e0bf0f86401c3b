/*
 * Clamps negative clock seconds to 0, because the unsigned cast would wrap them around.
 */
#include "desktop/auto_lock.hpp"

#include "common/time.hpp"

namespace corvane::desktop {

std::uint64_t unix_seconds_now() noexcept {
    const std::int64_t seconds = common::now_utc().seconds;
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace corvane::desktop
