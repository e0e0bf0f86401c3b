// For the flows' tests: a machine with a fingerprint reader whose answer the test sets,
// keeping its keys in the keychain it is given, as a platform that has one does.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"

namespace corvane::desktop::testing {

class FakeBiometric final : public os::Biometric {
public:
    explicit FakeBiometric(std::shared_ptr<os::Keychain> keychain)
        : keychain_(std::move(keychain)) {}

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
    std::shared_ptr<os::Keychain> keychain_;
    bool available_ = true;
    std::optional<std::string> failure_;
    std::optional<std::string> last_reason_;
};

}  // namespace corvane::desktop::testing
