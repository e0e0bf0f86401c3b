#include "desktop/platform/biometric.hpp"

namespace corvane::desktop::platform {
namespace {

// The base `io.corvane.app` gives `io.corvane.app.biometric`. Storing, reading and deleting all
// build the name here, so that a key stored by one call is found by the next.
std::string biometric_service(std::string_view service_base) {
    return std::string(service_base) + std::string(kBiometricServiceSuffix);
}

// Deleting follows the keychain's answer: an item that is not there is a failure the
// cleaning-up callers decide about.
std::expected<void, std::string> delete_item(Keychain& keychain, std::string_view service_base,
                                             std::string_view account, std::string_view prefix) {
    // The result has two layers: an error when the keychain itself failed, otherwise a bool
    // telling whether there was an item to remove.
    auto removed = keychain.remove(biometric_service(service_base), account);
    if (!removed) return std::unexpected(std::string(prefix) + removed.error());
    if (!*removed) return std::unexpected(std::string(prefix) + "no such item");
    return {};
}

class LinuxBiometric final : public Biometric {
public:
    explicit LinuxBiometric(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    bool is_available() override { return false; }

    std::expected<void, std::string> authenticate(std::string_view) override {
        return std::unexpected(std::string("Biometric not available"));
    }

    // Refuses before any keychain access, so an item that exists under the biometric service name
    // is not handed out.
    std::expected<crypto::Key32, std::string> get_key(std::string_view, std::string_view) override {
        return std::unexpected("Failed to get biometric key: " +
                               std::string(kBiometricUnsupported));
    }

    std::expected<void, std::string> store_key(std::string_view, std::string_view,
                                               const crypto::Key32&) override {
        return std::unexpected("Failed to store biometric key: " +
                               std::string(kBiometricUnsupported));
    }

    std::expected<void, std::string> delete_key(std::string_view service_base,
                                                std::string_view account) override {
        return delete_item(*keychain_, service_base, account, "Failed to delete biometric key: ");
    }

    std::expected<void, std::string> delete_legacy_credential(std::string_view service_base,
                                                              std::string_view account) override {
        return delete_item(*keychain_, service_base, account,
                           "Failed to delete legacy biometric credential: ");
    }

private:
    // Used only by the two deletions, which dereference it, so it must not be null.
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace

std::shared_ptr<Biometric> linux_biometric(std::shared_ptr<Keychain> keychain) {
    return std::make_shared<LinuxBiometric>(std::move(keychain));
}

std::expected<void, std::string> FakeBiometric::authenticate(std::string_view reason) {
    // An unavailable reader shows no prompt, so `last_reason_` keeps its earlier value. A prompt
    // that fails still records its reason, because the reason is set before the failure is looked
    // at.
    if (!available_) return std::unexpected(std::string("Biometric not available"));
    last_reason_ = std::string(reason);
    if (failure_) return std::unexpected(*failure_);
    return {};
}

std::expected<crypto::Key32, std::string> FakeBiometric::get_key(std::string_view service_base,
                                                                 std::string_view account) {
    // Neither asks for the check nor looks at `available_`: a flow that wants the prompt calls
    // authenticate itself.
    auto stored = keychain_->read(biometric_service(service_base), account);
    if (!stored) return std::unexpected("Failed to get biometric key: " + stored.error());
    // The inner optional is empty when there is no item; only past both checks may `**stored` be
    // read.
    if (!*stored) return std::unexpected(std::string("Failed to get biometric key: no such item"));
    const common::SecretBytes& bytes = **stored;
    // The span below has a fixed extent, which a buffer of another size must not be given. A
    // 16-byte item ends here with "expected 32, got 16".
    if (bytes.size() != kBiometricKeyLength) {
        return std::unexpected("Biometric key length mismatch: expected 32, got " +
                               std::to_string(bytes.size()));
    }
    return crypto::Key32(
        std::span<const std::uint8_t, kBiometricKeyLength>(bytes.data(), kBiometricKeyLength));
}

std::expected<void, std::string> FakeBiometric::store_key(std::string_view service_base,
                                                          std::string_view account,
                                                          const crypto::Key32& key) {
    if (auto written =
            keychain_->write(biometric_service(service_base), account, key.bytes(), "Corvane");
        !written) {
        return std::unexpected("Failed to store biometric key: " + written.error());
    }
    return {};
}

std::expected<void, std::string> FakeBiometric::delete_key(std::string_view service_base,
                                                           std::string_view account) {
    return delete_item(*keychain_, service_base, account, "Failed to delete biometric key: ");
}

std::expected<void, std::string> FakeBiometric::delete_legacy_credential(
    std::string_view service_base, std::string_view account) {
    return delete_item(*keychain_, service_base, account,
                       "Failed to delete legacy biometric credential: ");
}

}  // namespace corvane::desktop::platform
