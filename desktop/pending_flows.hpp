// The three slots in which multi-step account flows (sign-in on a new device, recovery by
// Recovery Code, password reset) park what they need between their steps. Each slot is an
// async mutex around an optional value; dropping a value wipes its secrets.
#pragma once

#include <optional>

#include "desktop/async_mutex.hpp"

namespace corvane::desktop {

// What the flows keep is defined with them; until those commands exist the slots stay
// empty.
struct PendingAccountRecovery {};
struct PendingRecoveryCode {};
struct PendingPasswordReset {};

template <class T>
class PendingSlot {
public:
    AsyncMutex& mutex() noexcept { return mutex_; }
    // Only while holding `mutex()`.
    std::optional<T>& value() noexcept { return value_; }

    // Empties the slot unless a flow holds it; never waits. True when emptied.
    bool clear_if_free() {
        auto guard = mutex_.try_lock();
        if (!guard) return false;
        value_.reset();
        return true;
    }

private:
    AsyncMutex mutex_;
    std::optional<T> value_;
};

}  // namespace corvane::desktop
