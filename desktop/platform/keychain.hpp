// The user's keychain: generic-password items named by a service and an account text,
// kept by the Secret Service of the desktop session (libsecret), with an in-memory
// stand-in for tests. On top of it, the one item the account flows keep there: the
// account's Secret Key, under the service "io.tervik.corvane" and the e-mail address.
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret.hpp"

namespace corvane::desktop::platform {

// The service of the Secret Key item: the application identifier.
inline constexpr std::string_view kKeychainService = "io.tervik.corvane";

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's value, or none when there is no such item. An error carries the
    // keychain's own description (no Secret Service, a locked collection, a refusal).
    virtual std::expected<std::optional<common::SecretBytes>, std::string> read(
        std::string_view service, std::string_view account) = 0;
    // Creates the item, or replaces the value of the one with this service and account.
    // `label` is what keyring managers show for it.
    virtual std::expected<void, std::string> write(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const std::uint8_t> value,
                                                   std::string_view label) = 0;
    // true when an item was removed, false when there was none.
    virtual std::expected<bool, std::string> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

// The Secret Service of the desktop session, through libsecret. Items are stored in
// the default collection with the attributes "service" and "account".
std::shared_ptr<Keychain> secret_service_keychain();

// A keychain in memory, for tests: items by (service, account), and a failure that
// every call reports while it is set, as a locked or missing Secret Service would.
class MemoryKeychain final : public Keychain {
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

// The Secret Key in its display form ("A3-..."), as the user would type it. None for
// a missing item and for any keychain failure: the caller then asks the user for it.
// "Invalid UTF-8 in Keychain: {}" when the stored value is not UTF-8 text.
std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    Keychain& keychain, std::string_view email);

// Creates or replaces the Secret Key item; "Keychain store failed: {}".
std::expected<void, std::string> store_secret_key(Keychain& keychain, std::string_view email,
                                                  std::string_view secret_key_display);

// Removes the Secret Key item; a missing item is no failure. "Keychain delete failed: {}".
std::expected<void, std::string> delete_secret_key(Keychain& keychain, std::string_view email);

// What the emergency kit reads the Secret Key through, so that its tests choose the answer.
using SecretKeyLookup =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

}  // namespace corvane::desktop::platform
