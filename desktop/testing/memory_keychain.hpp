// A keychain in memory, for tests: items by (service, account), and a failure that every
// call reports while it is set, as a locked or missing Secret Service would.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/os/keychain.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::testing {

class MemoryKeychain final : public os::Keychain {
public:
    std::expected<std::optional<common::SecretBytes>, std::string> read(
        std::string_view service, std::string_view account) override;
    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> value,
                                           std::string_view label) override;
    std::expected<bool, std::string> remove(std::string_view service,
                                            std::string_view account) override;

    void fail_with(std::optional<std::string> description);
    std::size_t size() const;
    // The label the item was last written with; none when there is no item.
    std::optional<std::string> label(std::string_view service, std::string_view account) const;

private:
    struct Item {
        common::SecretBytes value;
        std::string label;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Item, std::less<>> items_;
    std::optional<std::string> failure_;
};

// A keychain in memory under this platform's own biometric answer: for a test whose
// application state must reach no keyring of whoever runs it.
KeychainServices memory_keychain_services();

}  // namespace corvane::desktop::testing
