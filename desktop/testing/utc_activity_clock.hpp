// For the command tests that drive time through the process-wide UTC test clock: an
// activity clock that reads it, so one fake clock moves both.
#pragma once

#include <cstdint>

#include "common/time.hpp"
#include "desktop/state/auto_lock.hpp"

namespace corvane::desktop::testing {

class UtcActivityClock final : public ActivityClock {
public:
    std::uint64_t now_secs() const noexcept override {
        const std::int64_t seconds = common::now_utc().seconds;
        return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    }
};

}  // namespace corvane::desktop::testing
