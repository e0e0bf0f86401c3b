// The one item the account flows keep in the keychain: the account's Secret Key, under
// the service "io.tervik.corvane" and the e-mail address.
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/os/keychain.hpp"

namespace corvane::desktop {

// The Secret Key in its display form ("A3-..."), as the user would type it. None for
// a missing item and for any keychain failure: the caller then asks the user for it.
// "Invalid UTF-8 in Keychain: {}" when the stored value is not UTF-8 text.
std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    os::Keychain& keychain, std::string_view email);

// Creates or replaces the Secret Key item; "Keychain store failed: {}".
std::expected<void, std::string> store_secret_key(os::Keychain& keychain, std::string_view email,
                                                  std::string_view secret_key_display);

// Removes the Secret Key item; a missing item is no failure. "Keychain delete failed: {}".
std::expected<void, std::string> delete_secret_key(os::Keychain& keychain, std::string_view email);

// What the emergency kit reads the Secret Key through, so that its tests choose the answer.
using SecretKeyLookup =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

}  // namespace corvane::desktop
