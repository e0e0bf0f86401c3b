/*
 * Checks how a login item is put together from optional parts, how a one-time code value is
 * normalised, and how an import result gives up after too many record errors. The conversion is
 * tested on totp_value directly, with converted values passed on to the parser and generator in
 * crypto, and once through totp_field. The last test fills a result up to its error limit and then
 * goes one past it.
 */
#include "core/import/login_item.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/import/import_result.hpp"
#include "crypto/totp.hpp"

namespace corvane::core::import {
namespace {
namespace login_item_test {

using vault::FieldType;

TEST(LoginItem, HoldsThePresentFieldsInTheirOrderWithTheirKinds) {
    // Present and empty are different things: the password is set to "" and still gives a field,
    // while the url is nullopt and gives none. Values are kept as read, so the blanks around " ada
    // " survive.
    const vault::VaultItem item = make_login_item({.name = "Mail",
                                                   .username = " ada ",
                                                   .password = "",
                                                   .url = std::nullopt,
                                                   .totp = "otpauth://totp/x?secret=ABC",
                                                   .notes = "line 1\nline 2"},
                                                  common::SystemClock().now());
    EXPECT_EQ(item.item_type, vault::ItemType::Login);
    EXPECT_EQ(item.name.view(), "Mail");
    EXPECT_EQ(item.notes.view(), "line 1\nline 2");
    EXPECT_FALSE(item.folder_id);
    EXPECT_TRUE(item.tags.empty());
    ASSERT_EQ(item.sections.size(), 1U);
    const vault::Section& section = item.sections[0];
    EXPECT_EQ(section.id, "default");
    EXPECT_EQ(section.label, "Details");
    ASSERT_EQ(section.fields.size(), 3U);
    const struct {
        std::string_view id, label, value;
        FieldType type;
        bool hidden;
    } expected[] = {
        {"username", "Username", " ada ", FieldType::Text, false},
        {"password", "Password", "", FieldType::Password, true},
        {"totp", "TOTP", "otpauth://totp/x?secret=ABC", FieldType::Totp, true},
    };
    // The table is indexed by the section's size, which is within bounds only because the
    // assertion above has fixed that size at 3.
    for (std::size_t i = 0; i < section.fields.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(section.fields[i].id, expected[i].id);
        EXPECT_EQ(section.fields[i].label, expected[i].label);
        EXPECT_EQ(section.fields[i].value.view(), expected[i].value);
        EXPECT_EQ(section.fields[i].field_type, expected[i].type);
        EXPECT_EQ(section.fields[i].hidden, expected[i].hidden);
    }

    // With nothing but a name the item still has its one section, just without fields, and every
    // call makes a new id, even for the same name.
    const vault::VaultItem other = make_login_item({.name = "Mail"}, common::SystemClock().now());
    EXPECT_NE(other.id, item.id);
    EXPECT_TRUE(other.notes.empty());
    ASSERT_EQ(other.sections.size(), 1U);
    EXPECT_TRUE(other.sections[0].fields.empty());
}

TEST(LoginItem, BareBase32SecretsBecomeUrisTheCodeCommandsRead) {
    // A secret is converted once blanks, hyphens and trailing padding are gone and the letters are
    // upper case. The shortest one converted here has 16 characters: 15 are left alone, as is a
    // value with a "1", which Base32 does not have, or with "=" in the middle. The name is trimmed
    // and percent-encoded as UTF-8, so "ä" becomes %C3%A4, and a blank name gives way to
    // "Corvane".
    const struct {
        std::string_view value, name, expected;
    } cases[] = {
        {"JBFHX9CSUMMI2IFV", "Mail", "otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV"},
        // Grouped, lower-case and padded, as sites show set-up keys.
        {"jbsw y3dp-ehpk 3pxp==", "Mail", "otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV"},
        {"JBFHX9CSUMMI2IFV", "  Ma il: ä  ",
         "otpauth://totp/Ma%20il%3A%20%C3%A4?secret=JBFHX9CSUMMI2IFV"},
        {"JBFHX9CSUMMI2IFV", " ", "otpauth://totp/Corvane?secret=JBFHX9CSUMMI2IFV"},
        // Anything else stays as it was read.
        {"JBSWY3DPEHPK3PX", "Mail", "JBSWY3DPEHPK3PX"},  // too short for a secret
        {"JBSWY3DPEHPK3PX1", "Mail", "JBSWY3DPEHPK3PX1"},
        {"otpauth://totp/a?secret=JBFHX9CSUMMI2IFV", "Mail",
         "otpauth://totp/a?secret=JBFHX9CSUMMI2IFV"},
        {"steam://JBFHX9CSUMMI2IFV", "Mail", "steam://JBFHX9CSUMMI2IFV"},
        {"JBSWY3DP=EHPK3PXP", "Mail", "JBSWY3DP=EHPK3PXP"},
        {"", "Mail", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        const common::SecretString value = totp_value(c.value, c.name);
        EXPECT_EQ(value.view(), c.expected);
        // Only values that the conversion changed are tried; a URI that came in as one is returned
        // untouched and is not parsed here.
        if (c.expected.starts_with("otpauth://") && c.value != c.expected) {
            const auto params = crypto::parse_totp_uri(value.view());
            ASSERT_TRUE(params);
            EXPECT_EQ(crypto::generate_totp(*params, common::SystemClock().now()).size(), 6U);
        }
    }
    const vault::Field field = totp_field("JBFHX9CSUMMI2IFV", "Mail");
    EXPECT_EQ(field.value.view(), "otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV");
    EXPECT_EQ(field.field_type, FieldType::Totp);
}

TEST(ImportResult, TooManyRecordErrorsLeaveOnlyTheStopMessage) {
    ImportResult result;
    // An item is already there, so that the test can see it dropped when the import stops.
    result.items.push_back(make_login_item({.name = "kept so far"}, common::SystemClock().now()));
    for (std::size_t i = 0; i < kMaxImportErrors; ++i) {
        ASSERT_TRUE(add_record_error(result, "Parse error: " + std::to_string(i)));
    }
    EXPECT_EQ(result.errors.size(), kMaxImportErrors);
    // The call past the limit returns false and clears both the items and the errors gathered so
    // far, leaving the stop message alone. A caller has to end its loop on false.
    EXPECT_FALSE(add_record_error(result, "one more"));
    EXPECT_TRUE(result.items.empty());
    ASSERT_EQ(result.errors.size(), 1U);
    EXPECT_EQ(result.errors[0], kImportStopped);
    // The message spells the limit out as a number, so kMaxImportErrors and the text have to
    // change together.
    EXPECT_NE(kImportStopped.find(std::to_string(kMaxImportErrors)), std::string_view::npos);
}

}  // namespace login_item_test
}  // namespace
}  // namespace corvane::core::import
