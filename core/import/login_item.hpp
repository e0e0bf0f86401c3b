// The login item that an importer builds from one credential record: a new item with
// one "Details" section holding the user name, password, web address and one-time-code
// fields that the record gives. Values are taken as read, with one exception: a bare
// base32 TOTP secret becomes an otpauth URI, as the item editor makes one of a typed
// secret, since the code commands read only URIs.
#pragma once

#include <optional>
#include <string_view>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "vault/field.hpp"
#include "vault/item.hpp"
#include "vault/section.hpp"

namespace corvane::core::import {

// The section's identity and the fields' ids and labels are what item lists, the
// editor and later imports recognise.
inline constexpr std::string_view kLoginSectionId = "default";
inline constexpr std::string_view kLoginSectionLabel = "Details";
inline constexpr std::string_view kUsernameFieldId = "username";
inline constexpr std::string_view kUsernameFieldLabel = "Username";
inline constexpr std::string_view kPasswordFieldId = "password";
inline constexpr std::string_view kPasswordFieldLabel = "Password";
inline constexpr std::string_view kUrlFieldId = "url";
inline constexpr std::string_view kUrlFieldLabel = "URL";
inline constexpr std::string_view kTotpFieldId = "totp";
inline constexpr std::string_view kTotpFieldLabel = "TOTP";

// One record's values; a field whose value is absent is not added. The views must
// outlive the call only.
struct LoginValues {
    std::string_view name{};
    std::optional<std::string_view> username{};
    std::optional<std::string_view> password{};
    std::optional<std::string_view> url{};
    std::optional<std::string_view> totp{};
    std::string_view notes{};  // empty: the item has no notes
};

// A login (VaultItem::create: fresh id, times `now`) named `values.name`, with the
// "Details" section holding, in this order, the username, password, url and totp
// fields that are present, and the notes.
[[nodiscard]] vault::VaultItem make_login_item(const LoginValues& values, common::Timestamp now);

[[nodiscard]] vault::Section login_section();
[[nodiscard]] vault::Field username_field(std::string_view value);
[[nodiscard]] vault::Field password_field(std::string_view value);
[[nodiscard]] vault::Field url_field(std::string_view id, std::string_view value);
// The "totp" field; its value is totp_value(value, item_name).
[[nodiscard]] vault::Field totp_field(std::string_view value, std::string_view item_name);

// A bare base32 secret (once blanks and hyphens are removed and letters upper-cased,
// at least 16 characters of A-Z and 2-7, optionally followed by "=" padding) as
// "otpauth://totp/<label>?secret=<secret without padding>", the label being the
// percent-encoded item name trimmed of white space, or "Corvane" when that is empty.
// Any other text, an otpauth URI included, is returned unchanged.
[[nodiscard]] common::SecretString totp_value(std::string_view value, std::string_view item_name);

}  // namespace corvane::core::import
