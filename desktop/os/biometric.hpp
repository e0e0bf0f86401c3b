// Biometric unlock: a random 32-byte key kept in the keychain, released after the user
// passes a fingerprint check. Whether a machine offers it is the platform's answer
// (desktop/platform/linux_biometric.hpp says why Linux does not).
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/key32.hpp"

namespace corvane::desktop::os {

// The biometric item's service is the service base followed by this suffix.
inline constexpr std::string_view kBiometricServiceSuffix = ".biometric";
// The service base of the credential an earlier release kept; only ever deleted.
inline constexpr std::string_view kLegacyKeychainService = "io.corvane.app";
inline constexpr std::size_t kBiometricKeyLength = crypto::kKeySize;

class Biometric {
public:
    virtual ~Biometric() = default;

    // Whether this machine can check a fingerprint. Never fails.
    virtual bool is_available() = 0;
    // Asks the user to pass the check; "Biometric not available" when it cannot be asked.
    virtual std::expected<void, std::string> authenticate(std::string_view reason) = 0;

    // The service base is the application identifier (or the legacy base); the account
    // is the e-mail address.
    // "Failed to get biometric key: {}"; "Biometric key length mismatch: expected 32, got {}".
    virtual std::expected<crypto::Key32, std::string> get_key(std::string_view service_base,
                                                              std::string_view account) = 0;
    // "Failed to store biometric key: {}".
    virtual std::expected<void, std::string> store_key(std::string_view service_base,
                                                       std::string_view account,
                                                       const crypto::Key32& key) = 0;
    // "Failed to delete biometric key: {}", also when there is no item.
    virtual std::expected<void, std::string> delete_key(std::string_view service_base,
                                                        std::string_view account) = 0;
    // "Failed to delete legacy biometric credential: {}", also when there is no item.
    virtual std::expected<void, std::string> delete_legacy_credential(std::string_view service_base,
                                                                      std::string_view account) = 0;
};

}  // namespace corvane::desktop::os
