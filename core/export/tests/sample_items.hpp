// A small vault for the export tests: one item of every kind, with non-ASCII
// text, notes over several lines, a TOTP secret, CSV's special characters, and
// every member of the item set (folder, favourite, history, passkey data, tags).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/uuid.hpp"
#include "vault/item.hpp"

namespace corvane::core::exports::testing {

inline vault::Field field_of(vault::FieldType type, std::string_view id, std::string_view label,
                             std::string_view value, bool hidden = false) {
    return vault::Field{.id = std::string(id),
                        .label = std::string(label),
                        .field_type = type,
                        .value = common::SecretString(value),
                        .hidden = hidden};
}

// Fixed ids and times, so that a failure names the same item on every run.
inline std::vector<vault::VaultItem> sample_items() {
    using vault::Field;
    using vault::FieldType;
    using vault::ItemType;
    std::vector<vault::VaultItem> items;
    std::uint32_t serial = 0;
    auto add = [&](ItemType type, std::string_view name, std::vector<Field> fields,
                   std::string_view notes = {}) -> vault::VaultItem& {
        ++serial;
        vault::VaultItem item =
            vault::VaultItem::create(type, common::SecretString(name), common::SystemClock().now());
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012u", serial);
        item.id = common::Uuid::parse(id).value();
        item.created_at = {.seconds = 1'700'000'000 + serial, .nanos = 0};
        item.updated_at = {.seconds = 1'710'000'000 + serial, .nanos = 250'000'000};
        auto section = vault::Section::create("main", "Details");
        for (auto& field : fields) section.add_field(std::move(field));
        if (!section.fields.empty()) item.sections.push_back(std::move(section));
        item.notes = common::SecretString(notes);
        items.push_back(std::move(item));
        return items.back();
    };

    auto& login = add(ItemType::Login, "Bücherei Zürich — 図書館",
                      {Field::text("username", "Username", "jürgen@bücher.example"),
                       Field::password("password", "Password", "pä$$wörd \"quoted\", with comma"),
                       Field::url("url", "Website", "https://bücher.example/login?a=1&b=2"),
                       Field::totp("totp", "One-time code",
                                   "otpauth://totp/B%C3%BCcher:j?secret=JBSWY3DPEHPK3PXP&"
                                   "issuer=B%C3%BCcher&period=30&digits=6")},
                      "First line\nsecond line, with a comma\r\nthird \"line\" 🗝️");
    login.favorite = true;
    login.folder_id = common::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
    login.tags = {"work", "Ünïcode", ""};
    {
        vault::VaultItem earlier = login;
        earlier.history.clear();
        earlier.name = common::SecretString("Old name");
        login.history.push_back({vault::serialize(earlier), earlier.updated_at});
    }
    login.sections.push_back(vault::Section::create("extra", "More"));
    login.sections.back().add_field(
        field_of(FieldType::Text, "pin", "Library card PIN", "=1+2", true));

    add(ItemType::Password, "Wi-Fi at home", {Field::password("password", "Password", "-x9@")});
    add(ItemType::SecureNote, "Recovery notes", {},
        "line one\nline two\n\n  indented line four  \n");
    add(ItemType::CreditCard, "Visa, personal",
        {field_of(FieldType::Text, "cardholder", "Cardholder", "Ada Lovelace"),
         field_of(FieldType::Text, "number", "Number", "4111 1111 1111 1111", true),
         field_of(FieldType::MonthYear, "expiry", "Expiry", "2029-04"),
         field_of(FieldType::Password, "cvv", "CVV", "123", true)});
    add(ItemType::BankAccount, "Sparkasse Köln",
        {field_of(FieldType::Text, "iban", "IBAN", "DE89 3704 0044 0532 0130 00"),
         field_of(FieldType::Phone, "phone", "Phone", "+49 221 0000")});
    add(ItemType::CryptoWallet, "Cold wallet",
        {field_of(FieldType::Password, "seed", "Recovery phrase", "abandon ability able about")});
    add(ItemType::Identity, "Ада Лавлейс",
        {field_of(FieldType::Address, "address", "Address", "1 Main St\nLondon"),
         field_of(FieldType::Date, "birthday", "Birthday", "1815-12-10")});
    add(ItemType::Passport, "Passport",
        {field_of(FieldType::Text, "number", "Number", "X1234567")});
    add(ItemType::DriverLicense, "Licence",
        {field_of(FieldType::Text, "number", "Number", "LOVEL851210AA9")});
    add(ItemType::IdCard, "ID card", {field_of(FieldType::Text, "number", "Number", "T22000129")});
    add(ItemType::ApiCredential, "Deploy token",
        {Field::text("user", "USERNAME", "ci-bot"),
         field_of(FieldType::Password, "key", "Key", "@sk_live_abc")});
    add(ItemType::Database, "Postgres",
        {field_of(FieldType::Text, "host", "Server", "db.internal"),
         Field::text("user", "Database username", "postgres"),
         field_of(FieldType::Password, "password", "Password", "+pg")});
    add(ItemType::Server, "Build host",
        {Field::url("url", "URL", "ssh://build.example"),
         Field::email("mail", "Email", "ops@example.com"),
         Field::text("user", "Username", "root")});
    add(ItemType::SshKey, "Deploy key",
        {field_of(FieldType::Note, "private", "Private key",
                  "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n"
                  "-----END OPENSSH PRIVATE KEY-----\n",
                  true)});
    add(ItemType::SoftwareLicense, "Editor licence",
        {field_of(FieldType::Text, "key", "Licence key", "AAAA-BBBB-CCCC")});
    add(ItemType::WirelessRouter, "Router",
        {field_of(FieldType::Text, "ssid", "SSID", "Café\tGuest"),
         field_of(FieldType::Password, "password", "Password", "\twifi-pass")});
    add(ItemType::Membership, "Gym", {field_of(FieldType::Text, "member", "Member ID", "0042")});
    add(ItemType::MedicalRecord, "Health insurance",
        {field_of(FieldType::Text, "insurer", "Insurer", "AOK")}, "Allergy: penicillin");
    auto& passkey = add(ItemType::Passkey, "passkey.example",
                        {Field::url("url", "Website", "https://passkey.example"),
                         Field::text("username", "Username", "ada")});
    common::json::Value passkey_data = common::json::Value::object();
    passkey_data["credential_id"] = "q83vEjRWeJA";
    passkey_data["rp_id"] = "passkey.example";
    passkey_data["sign_count"] = 7;
    passkey.passkey_data = common::json::to_secret(passkey_data);
    add(ItemType::Document, "Scan of contract",
        {field_of(FieldType::File, "file", "File", "contract.pdf")}, "\r\nstarts with CRLF");
    return items;
}

}  // namespace corvane::core::exports::testing
