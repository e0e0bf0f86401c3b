// The closed sets of item kinds and field kinds. Their JSON names are stored in
// every sealed item and must never change; the item kinds' English labels are
// what is shown rather than stored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace corvane::vault {

// Declaration order is the order of the names listed in reader errors; the
// numbers are never written.
enum class ItemType : std::uint8_t {
    Login,
    Password,
    SecureNote,
    CreditCard,
    BankAccount,
    CryptoWallet,
    Identity,
    Passport,
    DriverLicense,
    IdCard,
    ApiCredential,
    Database,
    Server,
    SshKey,
    SoftwareLicense,
    WirelessRouter,
    Membership,
    MedicalRecord,
    Passkey,
    Document,
};

enum class FieldType : std::uint8_t {
    Text,
    Password,
    Email,
    Url,
    Phone,
    Date,
    MonthYear,
    Address,
    Totp,
    Note,
    File,
};

inline constexpr std::array<std::string_view, 20> kItemTypeNames = {
    "login",           "password",   "secure_note",    "credit_card",    "bank_account",
    "crypto_wallet",   "identity",   "passport",       "driver_license", "id_card",
    "api_credential",  "database",   "server",         "ssh_key",        "software_license",
    "wireless_router", "membership", "medical_record", "passkey",        "document",
};

inline constexpr std::array<std::string_view, 11> kFieldTypeNames = {
    "text",       "password", "email", "url",  "phone", "date",
    "month_year", "address",  "totp",  "note", "file",
};

inline constexpr std::array<ItemType, 20> kAllItemTypes = [] {
    std::array<ItemType, 20> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<ItemType>(i);
    return all;
}();

inline constexpr std::array<FieldType, 11> kAllFieldTypes = [] {
    std::array<FieldType, 11> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<FieldType>(i);
    return all;
}();

// The stored name: "secure_note", "month_year", ...; empty for a value outside
// the enumeration, which only a cast can make.
constexpr std::string_view json_name(ItemType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kItemTypeNames.size() ? kItemTypeNames[index] : std::string_view();
}
constexpr std::string_view json_name(FieldType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kFieldTypeNames.size() ? kFieldTypeNames[index] : std::string_view();
}

// The English display label of an item kind ("Secure Note", "ID Card", "SSH Key");
// this is what `ItemType::label` names, as a free function since an enum has no
// members. It ends every item's search text and is the kind text of lists.
std::string_view label(ItemType type) noexcept;

// The JSON framework finds the names of both enumerations here.
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<ItemType>) {
    return kItemTypeNames;
}
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<FieldType>) {
    return kFieldTypeNames;
}

}  // namespace corvane::vault
