// This platform's biometric answer. Linux has no keychain item that only a fingerprint
// check opens, and every process of the desktop session can read a Secret Service item,
// so a key stored there would open the vault to any local program: here biometric
// unlock is not available, and the key is never stored.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"

namespace corvane::desktop::platform {

// The reason the platform gives for every biometric operation it cannot do.
inline constexpr std::string_view kBiometricUnsupported = "not available on this platform";

// Not available, nothing stored or read. Deleting still removes an item that some other
// program left under the biometric service names.
std::shared_ptr<os::Biometric> linux_biometric(std::shared_ptr<os::Keychain> keychain);

// Where a biometric key lives in the keychain, for every implementation that keeps one
// there (the test double plays a machine that does): the service base followed by
// os::kBiometricServiceSuffix.
std::string biometric_item_service(std::string_view service_base);

// Deletes such an item. Deleting follows the keychain's answer: an item that is not there
// is a failure ("<prefix>no such item"), which the cleaning-up callers decide about.
std::expected<void, std::string> delete_biometric_item(os::Keychain& keychain,
                                                       std::string_view service_base,
                                                       std::string_view account,
                                                       std::string_view prefix);

}  // namespace corvane::desktop::platform
