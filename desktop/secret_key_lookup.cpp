/*
 * Fetches one secret by its service and account attributes and returns it as checked UTF-8 text.
 * The lookup blocks the calling thread until the Secret Service answers. A failed lookup and a
 * missing item both end as an empty optional, so a caller cannot tell them apart; only badly
 * encoded bytes give an error text.
 */
#include "desktop/secret_key_lookup.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace corvane::desktop {
namespace {

// Matched by its attributes alone, so an item is found whatever schema name wrote it.
const SecretSchema* secret_key_schema() {
    // Static, so the returned pointer stays valid after the call. The entry with a null name ends
    // the attribute list.
    static const SecretSchema schema = {"io.tervik.corvane.SecretKey",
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

// Where the text stops being UTF-8.
std::string utf8_fault(const gchar* data, gsize size) {
    const gchar* end = nullptr;
    // GLib leaves end at the first byte it could not accept, so the difference counts the good
    // bytes before it: "ab" followed by the byte 0xFF gives index 2.
    g_utf8_validate(data, static_cast<gssize>(size), &end);
    return "invalid utf-8 sequence from index " + std::to_string(end - data);
}

}  // namespace

std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    std::string_view email) {
    // A string_view need not end in a NUL, which the C call relies on, hence the copy. The final
    // nullptr below ends the attribute pairs.
    const std::string account(email);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        secret_key_schema(), nullptr, &error, "service", std::string(kKeychainService).c_str(),
        "account", account.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return std::optional<common::SecretString>();
    }
    if (value == nullptr) return std::optional<common::SecretString>();
    // Releases the value on each return below. The data pointer belongs to the value, so it must
    // not be used after that.
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> held(value, &secret_value_unref);
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    // With an explicit length GLib also refuses an embedded NUL byte, so such a value ends in the
    // same error.
    if (!g_utf8_validate(data, static_cast<gssize>(size), nullptr)) {
        return std::unexpected("Invalid UTF-8 in Keychain: " + utf8_fault(data, size));
    }
    return std::optional<common::SecretString>(common::SecretString(std::string_view(data, size)));
}

}  // namespace corvane::desktop
