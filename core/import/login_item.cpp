/*
 * Builds the login item, its single section and its fields from plain values. A TOTP value goes
 * through totp_value first, which wraps a bare base32 secret in a URI labelled with the item's
 * name and keeps any other text as it came.
 */
#include "core/import/login_item.hpp"

#include <string>

#include "common/encoding.hpp"
#include "crypto/totp.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import {
namespace {

constexpr std::size_t kMinBareSecretLength = 16;

bool is_blank_or_hyphen(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '-';
}

// Lower case is absent because bare_secret raises letters before asking.
bool is_base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// The secret without blanks, hyphens and padding, upper-cased; none unless the
// value is a bare base32 secret.
std::optional<common::SecretString> bare_secret(std::string_view value) {
    // For example "jbsw y3dp-ehpk 3pxp" becomes "JBSWY3DPEHPK3PXP", whose 16 characters just reach
    // the minimum.
    common::SecretString compact;
    compact.reserve(value.size());
    for (const char c : value) {
        if (is_blank_or_hyphen(c)) continue;
        compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::string_view text = compact.view();
    while (text.ends_with('=')) text.remove_suffix(1);
    // Measured after blanks, hyphens and padding are gone, so they cannot lift a short text over
    // the minimum.
    if (text.size() < kMinBareSecretLength) return std::nullopt;
    for (const char c : text) {
        // A value that is already a URI ends here, at its ':' if not before, and so totp_value
        // keeps it unchanged.
        if (!is_base32(c)) return std::nullopt;
    }
    common::SecretString secret(text);
    return secret;
}

}  // namespace

vault::Section login_section() {
    return vault::Section::create(kLoginSectionId, kLoginSectionLabel);
}

vault::Field username_field(std::string_view value) {
    return vault::Field::text(kUsernameFieldId, kUsernameFieldLabel, value);
}

vault::Field password_field(std::string_view value) {
    return vault::Field::password(kPasswordFieldId, kPasswordFieldLabel, value);
}

vault::Field url_field(std::string_view id, std::string_view value) {
    return vault::Field::url(id, kUrlFieldLabel, value);
}

vault::Field totp_field(std::string_view value, std::string_view item_name) {
    const common::SecretString totp = totp_value(value, item_name);
    return vault::Field::totp(kTotpFieldId, kTotpFieldLabel, totp.view());
}

common::SecretString totp_value(std::string_view value, std::string_view item_name) {
    const auto secret = bare_secret(value);
    if (!secret) return common::SecretString(value);
    const std::string_view trimmed = vault::trim_white_space(item_name);
    // Only the label needs encoding, since the secret is down to A-Z and 2-7. A blank name falls
    // back to a fixed label.
    const common::SecretString label =
        common::percent_encode_secret(trimmed.empty() ? std::string_view("Corvane") : trimmed);
    common::SecretString uri(crypto::kTotpUriPrefix);
    uri.append(label.view());
    uri.append("?secret=");
    uri.append(secret->view());
    return uri;
}

vault::VaultItem make_login_item(const LoginValues& values, common::Timestamp now) {
    vault::VaultItem item =
        vault::VaultItem::create(vault::ItemType::Login, common::SecretString(values.name), now);
    vault::Section section = login_section();
    // Presence alone decides: a value that is set but empty would still become a field, so callers
    // leave out what they don't want. Without any value the item still gets its empty section.
    if (values.username) section.add_field(username_field(*values.username));
    if (values.password) section.add_field(password_field(*values.password));
    if (values.url) section.add_field(url_field(kUrlFieldId, *values.url));
    if (values.totp) section.add_field(totp_field(*values.totp, values.name));
    item.sections.push_back(std::move(section));
    if (!values.notes.empty()) item.notes = common::SecretString(values.notes);
    return item;
}

}  // namespace corvane::core::import
