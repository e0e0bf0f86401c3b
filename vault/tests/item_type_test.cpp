#include <gtest/gtest.h>

#include <string>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "vault/item_type.hpp"

namespace corvane::vault {
namespace {
namespace item_type_test {

namespace json = common::json;

const std::string kItemTypeList =
    "`login`, `password`, `secure_note`, `credit_card`, `bank_account`, `crypto_wallet`, "
    "`identity`, "
    "`passport`, `driver_license`, `id_card`, `api_credential`, `database`, `server`, `ssh_key`, "
    "`software_license`, `wireless_router`, `membership`, `medical_record`, `passkey`, `document`";
const std::string kFieldTypeList =
    "`text`, `password`, `email`, `url`, `phone`, `date`, `month_year`, `address`, `totp`, `note`, "
    "`file`";

TEST(ItemType, NamesAndLabelsInDeclarationOrder) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"login", "Login"},
        {"password", "Password"},
        {"secure_note", "Secure Note"},
        {"credit_card", "Credit Card"},
        {"bank_account", "Bank Account"},
        {"crypto_wallet", "Crypto Wallet"},
        {"identity", "Identity"},
        {"passport", "Passport"},
        {"driver_license", "Driver License"},
        {"id_card", "ID Card"},
        {"api_credential", "API Credential"},
        {"database", "Database"},
        {"server", "Server"},
        {"ssh_key", "SSH Key"},
        {"software_license", "Software License"},
        {"wireless_router", "Wireless Router"},
        {"membership", "Membership"},
        {"medical_record", "Medical Record"},
        {"passkey", "Passkey"},
        {"document", "Document"},
    };
    ASSERT_EQ(std::size(expected), kAllItemTypes.size());
    for (std::size_t i = 0; i < kAllItemTypes.size(); ++i) {
        EXPECT_EQ(json_name(kAllItemTypes[i]), expected[i].first);
        EXPECT_EQ(label(kAllItemTypes[i]), expected[i].second);
    }
}

TEST(ItemType, AValueOutsideTheEnumerationHasNoNameOrLabel) {
    const auto outside = static_cast<ItemType>(kAllItemTypes.size());
    EXPECT_EQ(json_name(outside), "");
    EXPECT_EQ(label(outside), "");
    EXPECT_EQ(json_name(static_cast<FieldType>(kAllFieldTypes.size())), "");
}

template <class E>
void expect_round_trip(E kind) {
    const std::string text = json::write(kind);
    EXPECT_EQ(text, "\"" + std::string(json_name(kind)) + "\"");
    EXPECT_EQ(json::read<E>(text).value(), kind);
    EXPECT_EQ(json::from_value<E>(json::to_value(kind)).value(), kind);
}

TEST(ItemType, EveryKindWritesItsNameAndReadsBack) {
    for (ItemType kind : kAllItemTypes) expect_round_trip(kind);
    for (FieldType kind : kAllFieldTypes) expect_round_trip(kind);
}

struct KindCase {
    const char* name;
    std::string text;
    std::string text_error;   // empty: reads
    std::string value_error;  // from the same input as a generic value
};

TEST(ItemType, ReadingAcceptsExactNamesAndTheUnitObjectOnly) {
    const KindCase cases[] = {
        {"exact name", R"("login")", "", ""},
        {"capitalised", R"("Login")",
         "unknown variant `Login`, expected one of " + kItemTypeList + " at line 1 column 7",
         "unknown variant `Login`, expected one of " + kItemTypeList},
        {"leading space", R"(" login")",
         "unknown variant ` login`, expected one of " + kItemTypeList + " at line 1 column 8",
         "unknown variant ` login`, expected one of " + kItemTypeList},
        {"trailing space", R"("login ")",
         "unknown variant `login `, expected one of " + kItemTypeList + " at line 1 column 8",
         "unknown variant `login `, expected one of " + kItemTypeList},
        {"display label", R"("Secure Note")",
         "unknown variant `Secure Note`, expected one of " + kItemTypeList + " at line 1 column 13",
         "unknown variant `Secure Note`, expected one of " + kItemTypeList},
        {"field kind name", R"("month_year")",
         "unknown variant `month_year`, expected one of " + kItemTypeList + " at line 1 column 12",
         "unknown variant `month_year`, expected one of " + kItemTypeList},
        {"unit object", R"({"document":null})", "", ""},
        {"unit object with spaces", R"( { "document" : null } )", "", ""},
        {"object with a value", R"({"document":1})",
         "invalid type: integer, expected unit at line 1 column 13",
         "invalid type: integer, expected unit"},
        {"empty object", "{}", "expected value at line 1 column 2",
         "invalid value: map, expected map with a single key"},
        {"two members", R"({"login":null,"server":null})", "expected value at line 1 column 14",
         "invalid value: map, expected map with a single key"},
        {"unknown name in object", R"({"Login":null})",
         "unknown variant `Login`, expected one of " + kItemTypeList + " at line 1 column 8",
         "unknown variant `Login`, expected one of " + kItemTypeList},
        {"number", "0", "expected value at line 1 column 1",
         "invalid type: integer, expected string or map"},
        {"boolean", "true", "expected value at line 1 column 1",
         "invalid type: boolean, expected string or map"},
        {"null", "null", "expected value at line 1 column 1",
         "invalid type: null, expected string or map"},
        {"array", R"(["login"])", "expected value at line 1 column 1",
         "invalid type: array, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from_text = json::read<ItemType>(c.text);
        if (c.text_error.empty()) {
            EXPECT_TRUE(from_text.has_value()) << from_text.error().to_string();
        } else {
            ASSERT_FALSE(from_text.has_value());
            EXPECT_EQ(from_text.error().to_string(), c.text_error);
        }
        auto from_generic = json::from_value<ItemType>(json::parse(c.text).value());
        if (c.value_error.empty()) {
            ASSERT_TRUE(from_generic.has_value()) << from_generic.error().to_string();
            EXPECT_EQ(*from_generic, *from_text);
        } else {
            ASSERT_FALSE(from_generic.has_value());
            EXPECT_EQ(from_generic.error().to_string(), c.value_error);
        }
    }
}

TEST(FieldType, PasswordIsAFieldKindAsWellAsAnItemKindAndOtherNamesListTheFieldKinds) {
    EXPECT_EQ(json::read<FieldType>(std::string_view(R"("password")")).value(),
              FieldType::Password);
    EXPECT_EQ(json::read<ItemType>(std::string_view(R"("password")")).value(), ItemType::Password);
    EXPECT_EQ(json::read<FieldType>(std::string_view(R"("month_year")")).value(),
              FieldType::MonthYear);
    auto refused = json::read<FieldType>(std::string_view(R"("login")"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "unknown variant `login`, expected one of " + kFieldTypeList);
}

}  // namespace item_type_test
}  // namespace
}  // namespace corvane::vault
