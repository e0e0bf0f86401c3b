/*
 * Answers as a machine without biometrics: authenticating, reading a key and storing one fail at
 * once without touching the keychain. Only the two deletions reach it, both through
 * delete_biometric_item, which derives the service name and reports a missing item as an error.
 */
#include "desktop/platform/linux_biometric.hpp"

namespace corvane::desktop::platform {
namespace {

class LinuxBiometric final : public os::Biometric {
public:
    explicit LinuxBiometric(std::shared_ptr<os::Keychain> keychain)
        : keychain_(std::move(keychain)) {}

    bool is_available() override { return false; }

    std::expected<void, std::string> authenticate(std::string_view) override {
        return std::unexpected(std::string("Biometric not available"));
    }

    std::expected<crypto::Key32, std::string> get_key(std::string_view, std::string_view) override {
        // Gives "Failed to get biometric key: not available on this platform"; the arguments are
        // ignored.
        return std::unexpected("Failed to get biometric key: " +
                               std::string(kBiometricUnsupported));
    }

    std::expected<void, std::string> store_key(std::string_view, std::string_view,
                                               const crypto::Key32&) override {
        // The key is neither looked at nor kept, so a caller must not count on get_key finding it
        // later.
        return std::unexpected("Failed to store biometric key: " +
                               std::string(kBiometricUnsupported));
    }

    std::expected<void, std::string> delete_key(std::string_view service_base,
                                                std::string_view account) override {
        return delete_biometric_item(*keychain_, service_base, account,
                                     "Failed to delete biometric key: ");
    }

    std::expected<void, std::string> delete_legacy_credential(std::string_view service_base,
                                                              std::string_view account) override {
        // Targets the same item as delete_key for the same base and account; only the prefix
        // differs. Once one of them has removed it, the other returns its prefix followed by "no
        // such item".
        return delete_biometric_item(*keychain_, service_base, account,
                                     "Failed to delete legacy biometric credential: ");
    }

private:
    // Must not be null, since both deletions dereference it.
    std::shared_ptr<os::Keychain> keychain_;
};

}  // namespace

std::string biometric_item_service(std::string_view service_base) {
    return std::string(service_base) + std::string(os::kBiometricServiceSuffix);
}

std::expected<void, std::string> delete_biometric_item(os::Keychain& keychain,
                                                       std::string_view service_base,
                                                       std::string_view account,
                                                       std::string_view prefix) {
    auto removed = keychain.remove(biometric_item_service(service_base), account);
    // The failure test has to come first: *removed may be read only when the call succeeded, and
    // then false means that nothing matched.
    if (!removed) return std::unexpected(std::string(prefix) + removed.error());
    if (!*removed) return std::unexpected(std::string(prefix) + "no such item");
    return {};
}

std::shared_ptr<os::Biometric> linux_biometric(std::shared_ptr<os::Keychain> keychain) {
    return std::make_shared<LinuxBiometric>(std::move(keychain));
}

}  // namespace corvane::desktop::platform
