/*
 * Keeps items in a map keyed by service and account, under one mutex that each method holds for
 * its whole run. `read`, `write` and `remove` first look at the failure set through `fail_with`
 * and return it without touching the map, so stored items outlast a failure and can be read again
 * once it is cleared. `size` and `label` ignore the failure, which lets a test inspect what is
 * stored in the meantime.
 */
#include "desktop/testing/memory_keychain.hpp"

#include "desktop/platform/linux_biometric.hpp"

namespace corvane::desktop::testing {

std::expected<std::optional<common::SecretBytes>, std::string> MemoryKeychain::read(
    std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    const auto found = items_.find(std::pair(std::string(service), std::string(account)));
    // A missing item is a success that holds an empty optional; the error side is used only for a
    // set failure.
    if (found == items_.end()) return std::optional<common::SecretBytes>();
    return std::optional<common::SecretBytes>(found->second.value);
}

std::expected<void, std::string> MemoryKeychain::write(std::string_view service,
                                                       std::string_view account,
                                                       std::span<const std::uint8_t> value,
                                                       std::string_view label) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    items_[std::pair(std::string(service), std::string(account))] =
        Item{common::SecretBytes(value), std::string(label)};
    return {};
}

std::expected<bool, std::string> MemoryKeychain::remove(std::string_view service,
                                                        std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    // Removing an item that is not there gives false, not an error.
    return items_.erase(std::pair(std::string(service), std::string(account))) != 0;
}

void MemoryKeychain::fail_with(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
}

std::size_t MemoryKeychain::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::optional<std::string> MemoryKeychain::label(std::string_view service,
                                                 std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(std::pair(std::string(service), std::string(account)));
    if (found == items_.end()) return std::nullopt;
    return found->second.label;
}

KeychainServices memory_keychain_services() {
    auto keychain = std::make_shared<MemoryKeychain>();
    // Must come before the return, which moves the pointer away; the biometric and the caller then
    // share one keychain.
    auto biometric = platform::linux_biometric(keychain);
    return {std::move(keychain), std::move(biometric)};
}

}  // namespace corvane::desktop::testing
