/*
 * Plays a fingerprint reader for tests: the prompt answers from the availability and failure the
 * test has set, while keys are really read, written and deleted through the keychain given to the
 * object. The prompt and the key methods are independent, so a caller that wants a prompt before a
 * key has to call authenticate itself.
 */
#include "desktop/testing/fake_biometric.hpp"

#include "desktop/platform/linux_biometric.hpp"

namespace corvane::desktop::testing {

std::expected<void, std::string> FakeBiometric::authenticate(std::string_view reason) {
    if (!available_) return std::unexpected(std::string("Biometric not available"));
    // Recorded only once the reader is known to be available, but before the failure is looked at,
    // so a refused prompt still leaves its reason.
    last_reason_ = std::string(reason);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

std::expected<crypto::Key32, std::string> FakeBiometric::get_key(std::string_view service_base,
                                                                 std::string_view account) {
    auto stored = keychain_->read(platform::biometric_item_service(service_base), account);
    if (!stored) return std::unexpected("Failed to get biometric key: " + stored.error());
    // The outer result reports a keychain that failed, the inner one an item that does not exist;
    // both become errors here.
    if (!*stored) return std::unexpected(std::string("Failed to get biometric key: no such item"));
    const common::SecretBytes& bytes = **stored;
    // Must come before the fixed-size span below, whose length has to match exactly. A 16-byte
    // item ends here with "expected 32, got 16".
    if (bytes.size() != os::kBiometricKeyLength) {
        return std::unexpected("Biometric key length mismatch: expected 32, got " +
                               std::to_string(bytes.size()));
    }
    return crypto::Key32(std::span<const std::uint8_t, os::kBiometricKeyLength>(
        bytes.data(), os::kBiometricKeyLength));
}

std::expected<void, std::string> FakeBiometric::store_key(std::string_view service_base,
                                                          std::string_view account,
                                                          const crypto::Key32& key) {
    if (auto written = keychain_->write(platform::biometric_item_service(service_base), account,
                                        key.bytes(), "Corvane");
        !written) {
        return std::unexpected("Failed to store biometric key: " + written.error());
    }
    return {};
}

std::expected<void, std::string> FakeBiometric::delete_key(std::string_view service_base,
                                                           std::string_view account) {
    return platform::delete_biometric_item(*keychain_, service_base, account,
                                           "Failed to delete biometric key: ");
}

std::expected<void, std::string> FakeBiometric::delete_legacy_credential(
    std::string_view service_base, std::string_view account) {
    // The same call as in delete_key, with only the error prefix changed.
    return platform::delete_biometric_item(*keychain_, service_base, account,
                                           "Failed to delete legacy biometric credential: ");
}

}  // namespace corvane::desktop::testing
