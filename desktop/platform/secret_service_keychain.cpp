/*
 * Reads, writes and removes secrets in the desktop session's Secret Service, each found by its
 * pair of service and account. All three operations share one schema and use libsecret's
 * synchronous calls, so the calling thread waits for the service to answer. A failure comes back
 * as the text of the GError, while a missing item is an ordinary result. The class has no fields,
 * so nothing is cached between calls.
 */
#include "desktop/platform/secret_service_keychain.hpp"

#include <libsecret/secret.h>

namespace corvane::desktop::platform {
namespace {

// Matched by its attributes alone, so an item is found whatever schema name wrote it.
const SecretSchema* generic_password_schema() {
    // Static because callers get its address. The entry with a null name ends the attribute list,
    // and the 0 and nulls after it fill libsecret's reserved fields.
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
    // The text belongs to the error, so it is copied before the error is freed. `error` must not
    // be null.
    std::string message = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

class SecretServiceKeychain final : public os::Keychain {
public:
    std::expected<std::optional<common::SecretBytes>, std::string> read(
        std::string_view service, std::string_view account) override {
        // A string_view need not end in a zero byte, and libsecret takes C strings.
        const std::string s(service), a(account);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(generic_password_schema(), nullptr, &error,
                                               "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_message(error));
        // No error and no value means there is no such item: the caller gets a success holding an
        // empty optional.
        if (value == nullptr) return std::optional<common::SecretBytes>();
        std::unique_ptr<SecretValue, decltype(&secret_value_unref)> held(value,
                                                                         &secret_value_unref);
        // `data` points into the value, which `held` releases on return.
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
        // An item with the same service and account is replaced; the label is for display and
        // plays no part in finding it.
        const gboolean stored = secret_password_store_binary_sync(
            generic_password_schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value, nullptr, &error,
            "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_message(error));
        if (!stored) return std::unexpected(std::string("the Secret Service refused the item"));
        return {};
    }

    std::expected<bool, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        // False without an error means nothing was removed, so removing an absent item is no
        // failure.
        const gboolean removed =
            secret_password_clear_sync(generic_password_schema(), nullptr, &error, "service",
                                       s.c_str(), "account", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_message(error));
        return removed != FALSE;
    }
};

}  // namespace

std::shared_ptr<os::Keychain> secret_service_keychain() {
    return std::make_shared<SecretServiceKeychain>();
}

}  // namespace corvane::desktop::platform
