// The person's own input in a window of ours (a key, a click, a scroll, a touch) counts
// as activity, as a command they caused does; the page's background calls never do.
// Input comes many times a second, so the stamp is written only once the last one is a
// few seconds old: an auto-lock of a minute stays exact to those few seconds.
#pragma once

#include <cstdint>

#include "desktop/state/auto_lock.hpp"

namespace corvane::desktop {

inline constexpr std::uint64_t kInputStampSecs = 5;

// True when it stamped.
inline bool record_input_activity(AutoLockManager& manager) noexcept {
    if (manager.idle_secs() < kInputStampSecs) return false;
    manager.record_activity();
    return true;
}

}  // namespace corvane::desktop
