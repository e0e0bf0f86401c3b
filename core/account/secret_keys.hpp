// Where the account protocols read and keep the account's Secret Key: an interface the
// program implements over its keychain (and the key held for one session when the
// keychain cannot keep it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace corvane::core::account {

// What the keychain answered for an account: its Secret Key, or none; `keychain_failure`
// holds the keychain's own description when it could not be asked at all (no Secret
// Service, a locked or refused collection), which is not the same as holding no key.
struct StoredSecretKey {
    std::optional<common::SecretString> key;
    std::optional<std::string> keychain_failure;
};

// Every call may block. Error texts are the keychain's own.
class SecretKeySource {
public:
    virtual ~SecretKeySource() = default;
    // The keychain's answer alone (the unlock tells a failed keychain from an empty one).
    virtual std::expected<StoredSecretKey, std::string> read(std::string_view email) const = 0;
    // The keychain's key, else the one held for the session of that generation; none
    // when neither has one or the keychain could not be asked.
    virtual std::expected<std::optional<common::SecretString>, std::string> find(
        std::string_view email, std::uint64_t session_generation) const = 0;
    // Creates or replaces the keychain item; "Keychain store failed: {}".
    virtual std::expected<void, std::string> store(std::string_view email,
                                                   std::string_view display) = 0;
    // Keeps the key for the session of that generation only.
    virtual void hold(std::string_view email, std::uint64_t session_generation,
                      const common::SecretString& display) = 0;
    // Removes the keychain item; a missing item is no failure.
    virtual std::expected<void, std::string> remove(std::string_view email) = 0;
};

}  // namespace corvane::core::account
