/*
 * Turns an item kind into its English display text, using the enumerator's number as index into a
 * fixed table.
 */
#include "vault/item_type.hpp"

namespace corvane::vault {

std::string_view label(ItemType type) noexcept {
    // Rows follow ItemType's declaration order: SecureNote is 2, so it reads "Secure Note"; a
    // swapped row would still compile.
    static constexpr std::array<std::string_view, 20> kLabels = {
        "Login",           "Password",   "Secure Note",    "Credit Card",    "Bank Account",
        "Crypto Wallet",   "Identity",   "Passport",       "Driver License", "ID Card",
        "API Credential",  "Database",   "Server",         "SSH Key",        "Software License",
        "Wireless Router", "Membership", "Medical Record", "Passkey",        "Document",
    };
    const auto index = static_cast<std::size_t>(type);
    // A cast value such as 20 yields an empty view.
    return index < kLabels.size() ? kLabels[index] : std::string_view();
}

}  // namespace corvane::vault
