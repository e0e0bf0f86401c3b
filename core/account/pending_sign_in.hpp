// A sign-in of the unlocked vault that waits for its second factor: what the login proved
// and derived, parked so that the code the window asks for completes it without the
// password being typed again. One at a time; a lock or another unlock makes it void.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/secret.hpp"
#include "crypto/db_key.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"

namespace corvane::core::account {

// A sign-in with a password this vault does not open with (changed on another device):
// what the vault takes over once the service has taken the password, so that the password
// that signs in is the one that unlocks this device too.
struct PasswordAdoption {
    crypto::DatabaseKey new_db_key;
    crypto::KdfParams kdf_params;  // the costs the sign-in was proven with
};

struct ParkedSignIn {
    std::string server_url;
    std::string email;
    crypto::Key32 auth_hash;
    crypto::MasterKey master_key;
    common::SecretString pending_token;  // exactly as received
    std::optional<std::string> device_name;
    std::uint64_t session_generation = 0;  // the vault session it belongs to
    std::optional<PasswordAdoption> adoption;
};

class PendingCloudSignIn {
public:
    // Replaces (and so wipes) whatever was parked.
    void park(ParkedSignIn value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<ParkedSignIn> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(value_);
        value_.reset();
        return out;
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<ParkedSignIn> value_;
};

}  // namespace corvane::core::account
