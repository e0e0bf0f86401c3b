// Reads the account's Secret Key from the Secret Service, the keychain of the desktop
// session: the item whose service is "io.tervik.corvane" and whose account is the
// e-mail address. Read only; the account flows write and delete the item.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace corvane::desktop {

inline constexpr std::string_view kKeychainService = "io.tervik.corvane";

// None for a missing item and for any keychain failure (no Secret Service, a locked
// collection, a refused prompt); "Invalid UTF-8 in Keychain: {}" for a stored value
// that is not UTF-8 text.
using SecretKeyLookup =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    std::string_view email);

}  // namespace corvane::desktop
