// The one item the account flows keep in the keychain: the account's Secret Key, under
// the service "io.tervik.corvane" and the e-mail address.
//
// Every call blocks: run it on the blocking pool or in a command's task.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "core/account/secret_keys.hpp"
#include "desktop/os/keychain.hpp"

namespace corvane::desktop {

using core::account::StoredSecretKey;

// The Secret Key in its display form ("A3-..."), as the user would type it, or why there
// is none. "Invalid UTF-8 in Keychain: {}" when the stored value is not UTF-8 text.
std::expected<StoredSecretKey, std::string> read_secret_key(os::Keychain& keychain,
                                                            std::string_view email);

// As `read_secret_key`, with none for a missing item and for any keychain failure alike:
// the caller then asks the user for it.
std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    os::Keychain& keychain, std::string_view email);

// Creates or replaces the Secret Key item; "Keychain store failed: {}".
std::expected<void, std::string> store_secret_key(os::Keychain& keychain, std::string_view email,
                                                  std::string_view secret_key_display);

// Removes the Secret Key item; a missing item is no failure. "Keychain delete failed: {}".
std::expected<void, std::string> delete_secret_key(os::Keychain& keychain, std::string_view email);

// The Secret Key the user typed or was given while the keychain could not keep it, held in
// wiped memory for one unlocked session only, so that what needs the key later in that
// session (the cloud sign-in after the unlock) finds it. Thread-safe.
class HeldSecretKey {
public:
    void hold(std::string email, std::uint64_t session_generation, common::SecretString key);
    // The key held for `email` in the session of this generation; none for any other.
    std::optional<common::SecretString> get(std::string_view email,
                                            std::uint64_t session_generation) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string email_;
    std::uint64_t generation_ = 0;
    std::optional<common::SecretString> key_;
};

// The account protocols' Secret Key source: the keychain, and without a key there the one
// held for the unlocked session.
class KeychainSecretKeys final : public core::account::SecretKeySource {
public:
    KeychainSecretKeys(std::shared_ptr<os::Keychain> keychain, std::shared_ptr<HeldSecretKey> held)
        : keychain_(std::move(keychain)), held_(std::move(held)) {}

    std::expected<StoredSecretKey, std::string> read(std::string_view email) const override;
    std::expected<std::optional<common::SecretString>, std::string> find(
        std::string_view email, std::uint64_t session_generation) const override;
    std::expected<void, std::string> store(std::string_view email,
                                           std::string_view display) override;
    void hold(std::string_view email, std::uint64_t session_generation,
              const common::SecretString& display) override;
    std::expected<void, std::string> remove(std::string_view email) override;

private:
    std::shared_ptr<os::Keychain> keychain_;
    std::shared_ptr<HeldSecretKey> held_;
};

// What the emergency kit reads the Secret Key through, so that its tests choose the answer.
using SecretKeyLookup =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

}  // namespace corvane::desktop
