// The three slots in which multi-step account flows (sign-in on a new device, recovery by
// Recovery Code, password reset) park what they need between their steps. Each slot is an
// async mutex around an optional value; dropping a value wipes its secrets.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "crypto/secret_key.hpp"
#include "desktop/async_mutex.hpp"

namespace corvane::desktop {

// A sign-in on a new device that waits for its second factor. The password, the token
// and the Secret Key wipe themselves when the value is dropped.
struct PendingAccountRecovery {
    std::string email;  // already trimmed and lower-cased
    common::SecretString password;
    common::SecretString pending_token;
    std::chrono::steady_clock::time_point expires_at;
    common::Uuid id;
    crypto::SecretKey secret_key;
    bool overwrite = false;
};

// What the other flows keep is defined with them; until those commands exist their slots
// stay empty.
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
