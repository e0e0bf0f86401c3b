// The user's keychain as the program sees it: generic-password items named by a service
// and an account text. The platform keeps them (the Secret Service); tests keep them in
// memory.
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace corvane::desktop::os {

// The service of the Secret Key item: the application identifier.
inline constexpr std::string_view kKeychainService = "io.tervik.corvane";

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's value, or none when there is no such item. An error carries the
    // keychain's own description (no Secret Service, a locked collection, a refusal).
    virtual std::expected<std::optional<common::SecretBytes>, std::string> read(
        std::string_view service, std::string_view account) = 0;
    // Creates the item, or replaces the value of the one with this service and account.
    // `label` is what keyring managers show for it.
    virtual std::expected<void, std::string> write(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const std::uint8_t> value,
                                                   std::string_view label) = 0;
    // true when an item was removed, false when there was none.
    virtual std::expected<bool, std::string> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

}  // namespace corvane::desktop::os
