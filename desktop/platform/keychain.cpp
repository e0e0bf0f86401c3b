/*
 * Stores secrets under a service and account pair, either in the desktop's Secret Service through
 * blocking libsecret calls or in a map guarded by a mutex, both behind the Keychain interface.
 * Both backends keep three outcomes apart: a value, no such item, and a failure with its text. The
 * free functions at the end work on whichever Keychain they are given, with kKeychainService as
 * the service and the e-mail address as the account. Loading treats a keychain failure like a
 * missing item, while storing and deleting hand it on behind a prefix.
 */
#include "desktop/platform/keychain.hpp"

#include <libsecret/secret.h>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace corvane::desktop::platform {
namespace {

// Matched by its attributes alone, so an item is found whatever schema name wrote it.
const SecretSchema* generic_password_schema() {
    // The attribute names must equal those passed in the lookup, store and clear calls below. The
    // entry with a null name ends the attribute list; the zero and nulls after it fill the
    // struct's reserved fields. It is static because callers get its address.
    static const SecretSchema schema = {"io.tervik.corvane.GenericPassword",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes the error's text and frees it.
std::string take_message(GError* error) {
    // Copied before the free, since the text belongs to the error. The error must not be null, and
    // its pointer is dead once this returns.
    std::string message = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

class SecretServiceKeychain final : public Keychain {
public:
    std::expected<std::optional<common::SecretBytes>, std::string> read(
        std::string_view service, std::string_view account) override {
        // libsecret takes C strings, and a string_view need not end in a zero byte, hence the
        // copies. The nullptr that closes the argument list marks the end of the attribute pairs.
        const std::string s(service), a(account);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(generic_password_schema(), nullptr, &error,
                                               "service", s.c_str(), "account", a.c_str(), nullptr);
        // The error is tested first because a null value alone means only that no item matched.
        if (error != nullptr) return std::unexpected(take_message(error));
        if (value == nullptr) return std::optional<common::SecretBytes>();
        // Holds the reference until return: data points into the SecretValue and must stay valid
        // while the SecretBytes is built from it.
        std::unique_ptr<SecretValue, decltype(&secret_value_unref)> held(value,
                                                                         &secret_value_unref);
        gsize size = 0;
        const gchar* data = secret_value_get(value, &size);
        return std::optional<common::SecretBytes>(common::SecretBytes(std::span(
            reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size))));
    }

    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> bytes,
                                           std::string_view label) override {
        const std::string s(service), a(account), l(label);
        // The Secret Service copies the value; libsecret wipes its own copy when freed.
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                             static_cast<gssize>(bytes.size()), "application/octet-stream");
        std::unique_ptr<SecretValue, decltype(&secret_value_unref)> held(value,
                                                                         &secret_value_unref);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            generic_password_schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value, nullptr, &error,
            "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_message(error));
        // A refusal without a GError still becomes an error, so a plain return means the item was
        // stored.
        if (!stored) return std::unexpected(std::string("the Secret Service refused the item"));
        return {};
    }

    std::expected<bool, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(generic_password_schema(), nullptr, &error, "service",
                                       s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_message(error));
        // FALSE without an error means that nothing matched, which is an answer and not a failure.
        return removed != FALSE;
    }
};

// The position of the first byte that breaks UTF-8, in the words of a decoder.
std::string utf8_fault(std::string_view text) {
    // Steps over ASCII bytes singly and over longer sequences by their scanned length, stopping
    // where a sequence fails. For "A3-" followed by the byte 0xFF, three ASCII steps lead to
    // position 3 and the text ends in "index 3". Call it only for text that failed validation: for
    // valid text it would name the index just past the end.
    std::size_t position = 0;
    while (position < text.size()) {
        if (static_cast<unsigned char>(text[position]) < 0x80) {
            ++position;
            continue;
        }
        const auto scan = common::scan_utf8(text.data() + position, text.data() + text.size());
        if (scan.result != common::Utf8Scan::Result::Valid) break;
        position += scan.length;
    }
    return "invalid utf-8 sequence from index " + std::to_string(position);
}

}  // namespace

// Creating the object contacts nothing, so a missing Secret Service shows up as an error from the
// first read, write or remove, not here.
std::shared_ptr<Keychain> secret_service_keychain() {
    return std::make_shared<SecretServiceKeychain>();
}

std::expected<std::optional<common::SecretBytes>, std::string> MemoryKeychain::read(
    std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    // Checked before the lookup, so a set failure hides the stored items without losing them; they
    // can be read again once it is cleared.
    if (failure_) return std::unexpected(*failure_);
    // The pair keeps the two texts apart: ("a", "bc") and ("ab", "c") are different items, which a
    // joined string would confuse.
    const auto found = items_.find(std::pair(std::string(service), std::string(account)));
    if (found == items_.end()) return std::optional<common::SecretBytes>();
    return std::optional<common::SecretBytes>(found->second.value);
}

std::expected<void, std::string> MemoryKeychain::write(std::string_view service,
                                                       std::string_view account,
                                                       std::span<const std::uint8_t> value,
                                                       std::string_view label) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    // Replaces value and label together, so a second write with the same pair leaves size()
    // unchanged and label() reports the newer text.
    items_[std::pair(std::string(service), std::string(account))] =
        Item{common::SecretBytes(value), std::string(label)};
    return {};
}

std::expected<bool, std::string> MemoryKeychain::remove(std::string_view service,
                                                        std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    // Keys are unique in the map, so erase returns 0 or 1, which becomes the "was there an item"
    // answer.
    return items_.erase(std::pair(std::string(service), std::string(account))) != 0;
}

// Passing nullopt ends the failure. The items are left alone either way.
void MemoryKeychain::fail_with(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
}

// Like label(), this ignores failure_, so a test can inspect the items while read, write and
// remove are failing.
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

std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    Keychain& keychain, std::string_view email) {
    // Two layers are tested below: the expected for a failure, then the optional for a missing
    // item. Both end in an empty optional, so the only error this function returns is the one for
    // bad UTF-8.
    auto stored = keychain.read(kKeychainService, email);
    // The caller asks the user for the Secret Key whatever kept the keychain from answering.
    if (!stored || !*stored) return std::optional<common::SecretString>();
    // A view into the bytes owned by stored, valid only while stored lives.
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()),
                                (*stored)->size());
    if (!common::is_valid_utf8(text)) {
        // Only the position goes into the message, never the stored bytes, as they are secret.
        return std::unexpected("Invalid UTF-8 in Keychain: " + utf8_fault(text));
    }
    return std::optional<common::SecretString>(common::SecretString(text));
}

std::expected<void, std::string> store_secret_key(Keychain& keychain, std::string_view email,
                                                  std::string_view secret_key_display) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(secret_key_display.data()),
                                 secret_key_display.size());
    // The backend's own text follows the prefix, for example "Keychain store failed: the Secret
    // Service refused the item".
    if (auto written = keychain.write(kKeychainService, email, bytes, "Corvane Secret Key");
        !written) {
        return std::unexpected("Keychain store failed: " + written.error());
    }
    // The e-mail address stays out of the log: it names the account the item unlocks.
    common::log_info("SecretKey stored in Keychain");
    return {};
}

std::expected<void, std::string> delete_secret_key(Keychain& keychain, std::string_view email) {
    // Only the error is tested; a false result, no such item, is dropped, so deleting twice
    // succeeds. delete_biometric_item makes the opposite choice.
    if (auto removed = keychain.remove(kKeychainService, email); !removed) {
        return std::unexpected("Keychain delete failed: " + removed.error());
    }
    return {};
}

}  // namespace corvane::desktop::platform
