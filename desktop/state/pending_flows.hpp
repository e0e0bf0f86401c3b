// The three slots in which multi-step account flows (sign-in on a new device, recovery by
// Recovery Code, password reset) park what they need between their steps. Each slot is an
// async mutex around an optional value; dropping a value wipes its secrets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "crypto/secret_key.hpp"

namespace corvane::desktop {

// The parked flows expire on the clock's monotonic time: a change of the wall clock
// neither revives nor kills a parked flow.
using PendingInstant = common::MonotonicInstant;

// A sign-in on a new device that waits for its second factor. The password, the token
// and the Secret Key wipe themselves when the value is dropped.
struct PendingAccountRecovery {
    std::string email;  // already trimmed and lower-cased
    common::SecretString password;
    common::SecretString pending_token;
    PendingInstant expires_at;
    common::Uuid id;
    crypto::SecretKey secret_key;
    bool overwrite = false;
};

// A recovery by Recovery Code waiting for its second factor. The code and the new
// password wipe themselves when the value is dropped.
struct PendingRecoveryCode {
    std::string email;                   // trimmed, ASCII letters in lower case
    common::SecretString recovery_code;  // canonical form
    common::SecretString new_password;
    bool overwrite = false;
    PendingInstant expires_at;
};

// A password reset waiting for its second factor. The token and the new password
// wipe themselves when the value is dropped.
struct PendingPasswordReset {
    std::string email;           // trimmed, ASCII letters in lower case
    common::SecretString token;  // exactly as received
    common::SecretString new_password;
    PendingInstant expires_at;
};

template <class T>
class PendingSlot {
public:
    explicit PendingSlot(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}

    // The time in which the slot's value expires.
    PendingInstant now() const { return clock_->monotonic(); }

    common::async::AsyncMutex& mutex() noexcept { return mutex_; }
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
    std::shared_ptr<const common::Clock> clock_;
    common::async::AsyncMutex mutex_;
    std::optional<T> value_;
};

}  // namespace corvane::desktop
