// Biometric unlock: a random 32-byte key kept in the keychain, released after the user
// passes a fingerprint check. Linux has no keychain item that only a fingerprint check
// opens, and every process of the desktop session can read a Secret Service item, so a
// key stored there would open the vault to any local program: here biometric unlock is
// not available, and the key is never stored. The stand-in for tests plays a machine
// that has it.
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key32.hpp"
#include "desktop/platform/keychain.hpp"

namespace corvane::desktop::platform {

// The biometric item's service is the service base followed by this suffix.
inline constexpr std::string_view kBiometricServiceSuffix = ".biometric";
// The service base of the credential an earlier release kept; only ever deleted.
inline constexpr std::string_view kLegacyKeychainService = "io.corvane.app";
inline constexpr std::size_t kBiometricKeyLength = crypto::kKeySize;
// The reason the platform gives for every biometric operation it cannot do.
inline constexpr std::string_view kBiometricUnsupported = "not available on this platform";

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

// This platform's answer: not available, nothing stored or read. Deleting still removes
// an item that some other program left under the biometric service names.
std::shared_ptr<Biometric> linux_biometric(std::shared_ptr<Keychain> keychain);

// For the flows' tests: a machine with a fingerprint reader whose answer the test sets,
// keeping its keys in the keychain it is given, as a platform that has one does.
class FakeBiometric final : public Biometric {
public:
    explicit FakeBiometric(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    bool is_available() override { return available_; }
    std::expected<void, std::string> authenticate(std::string_view reason) override;
    std::expected<crypto::Key32, std::string> get_key(std::string_view service_base,
                                                      std::string_view account) override;
    std::expected<void, std::string> store_key(std::string_view service_base,
                                               std::string_view account,
                                               const crypto::Key32& key) override;
    std::expected<void, std::string> delete_key(std::string_view service_base,
                                                std::string_view account) override;
    std::expected<void, std::string> delete_legacy_credential(std::string_view service_base,
                                                              std::string_view account) override;

    void set_available(bool available) { available_ = available; }
    // The prompt's answer: none passes, a text is the failure the user's choice gives.
    void set_prompt_answer(std::optional<std::string> failure) { failure_ = std::move(failure); }
    // The reason of the last prompt shown.
    const std::optional<std::string>& last_reason() const { return last_reason_; }

private:
    std::shared_ptr<Keychain> keychain_;
    bool available_ = true;
    std::optional<std::string> failure_;
    std::optional<std::string> last_reason_;
};

}  // namespace corvane::desktop::platform
