/*
 * Checks the helpers that turn the JSON values of a 1Password export into text, identifiers,
 * custom fields and dates, mostly with a table for each helper. The local json() parses a case's
 * literal and plain() unwraps the secret text that comes back, so expectations can be ordinary
 * strings. Custom fields are appended to a section and read back through fields_of() as Expected
 * values, which have their own comparison and printing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "core/import/onepassword_pux.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {
namespace onepassword_pux_fields_test {

using vault::FieldType;

// This returns a value, so a fatal assertion cannot be used here. A literal that does not parse is
// reported, and the case goes on with a default Json.
Json json(std::string_view text) {
    auto parsed = common::json::parse_secret(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Json();
}

// The text is copied out of the secret, so the result can be compared and printed after the secret
// is gone.
std::optional<std::string> plain(const std::optional<common::SecretString>& text) {
    if (!text) return std::nullopt;
    return std::string(text->view());
}

TEST(OnePuxValuesTest, ScalarStringGivesTheTextOfScalarsOnly) {
    // An empty string is a text, while null, an array or an object gives none. Numbers keep their
    // spelling: "1.0" does not become "1".
    const struct {
        const char* json;
        std::optional<std::string> text;
    } cases[] = {
        {R"("a b")", "a b"}, {R"("")", ""},  {"42", "42"},       {"-7", "-7"},
        {"1.5", "1.5"},      {"1.0", "1.0"}, {"true", "true"},   {"false", "false"},
        {"null", {}},        {"[1]", {}},    {R"({"a":1})", {}},
    };
    for (const auto& c : cases) {
        // The helper takes a pointer, so the parsed value needs a name that lives through the
        // call.
        const Json value = json(c.json);
        EXPECT_EQ(plain(scalar_string(&value)), c.text) << c.json;
    }
    // A null pointer is allowed and gives no text, the same as a JSON null.
    EXPECT_EQ(plain(scalar_string(nullptr)), std::nullopt);
}

TEST(OnePuxValuesTest, SourceIdentifierPrefersTheTrimmedSourceId) {
    const std::array<std::string_view, 2> parts = {"Personal", "0"};
    // With a source id present, only its trimmed text is used and the parts play no role.
    EXPECT_EQ(source_identifier("account", common::SecretString(" abc\t"), parts).view(), "abc");
    using namespace std::string_view_literals;
    // A blank or missing source id: the kind word and each part after a zero byte.
    EXPECT_EQ(source_identifier("account", common::SecretString("  "), parts).view(),
              "account\0Personal\0"
              "0"sv);
    // The literals are split before the last digit because "\00" would be read as one octal
    // escape. The sv suffix keeps the length, as a plain C string would end at the first zero
    // byte.
    EXPECT_EQ(source_identifier("account", std::nullopt, parts).view(),
              "account\0Personal\0"
              "0"sv);
    // An empty part still adds its zero byte, hence two in a row before the "3". Parts therefore
    // keep their places, and leaving one empty does not give the same identifier as leaving it
    // out.
    const std::array<std::string_view, 4> item_parts = {"v", "Title", "", "3"};
    EXPECT_EQ(source_identifier("item", std::nullopt, item_parts).view(),
              "item\0v\0Title\0\0"
              "3"sv);
}

TEST(OnePuxValuesTest, StableUuidIsVersionEightOfTheHashOfKindAndIdentifier) {
    using namespace std::string_view_literals;
    // Reference values computed independently from the hash input's layout.
    EXPECT_EQ(stable_source_uuid("account", "abc").to_string(),
              "e13facb8-bc82-8bb3-8425-037a94143a90");
    // The identifier here is the fallback form with zero bytes in it, so the hash has to take its
    // full length and not stop at the first zero.
    EXPECT_EQ(stable_source_uuid("vault",
                                 "account\0Personal\0"
                                 "0"sv)
                  .to_string(),
              "bf5a5e7a-3aa7-8c94-8340-45d275fbb7ad");
    EXPECT_EQ(stable_source_uuid("item", "x7q3").to_string(),
              "7a0995fe-e6df-8b91-8bd7-1e365bd70f09");
    // The kind word is part of the hash: an item and a vault with one id differ.
    EXPECT_NE(stable_source_uuid("vault", "x7q3"), stable_source_uuid("item", "x7q3"));
    const auto id = stable_source_uuid("item", "anything");
    // The version is the upper half of byte 6: in the first reference value above that byte is 8b,
    // which gives 8.
    EXPECT_EQ(id.bytes[6] >> 4, 8);
    // The variant is the top two bits of byte 8, which must be binary 10: in the first reference
    // value the byte is 84, and 84 & C0 is 80.
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
}

// A vault field reduced to plain members, with its value out of the secret string, so that whole
// lists can be compared and printed.
struct Expected {
    std::string id;
    std::string label;
    FieldType kind;
    std::string value;
    bool hidden;
};

// The order of the section is kept, so a comparison also checks the order in which fields were
// appended.
std::vector<Expected> fields_of(const vault::Section& section) {
    std::vector<Expected> out;
    for (const auto& f : section.fields) {
        out.push_back({f.id, f.label, f.field_type, std::string(f.value.view()), f.hidden});
    }
    return out;
}

// The vector comparison finds this by the type's namespace, so it has to stay beside Expected. A
// member added to the struct but not here would go unchecked.
bool operator==(const Expected& a, const Expected& b) {
    return a.id == b.id && a.label == b.label && a.kind == b.kind && a.value == b.value &&
           a.hidden == b.hidden;
}

// GoogleTest looks this function up by name and argument type, and prints a failing list with it
// as readable fields instead of raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{" << e.id << ", " << e.label << ", " << vault::json_name(e.kind) << ", " << e.value
        << ", " << (e.hidden ? "hidden" : "shown") << "}";
}

// One field object in the first section: the field it gives, or none.
TEST(OnePuxValuesTest, CustomFieldsTakeTheirKindFromTheValue) {
    // The key table decides, not the order in the JSON: "concealed" wins over an earlier "string".
    // The first key that matches also ends the search, so an empty "concealed" gives no field even
    // with a "password" beside it, whereas a null "date" is passed over for "monthYear". A blank
    // title likewise does not fall back to the name. Blank address parts are dropped and street
    // comes before city; if all are blank, the address object is kept as JSON with its keys
    // sorted.
    const struct {
        const char* field;
        // Empty when the object must not give a field at all, which is different from a field with
        // an empty value.
        std::optional<Expected> out;
    } cases[] = {
        {R"({"title":"PIN code","value":{"concealed":"1234"}})",
         Expected{"custom-0-0", "PIN code", FieldType::Password, "1234", true}},
        // Labels: the first of title, name, label, id with a scalar decides; blank is "Field n".
        {R"({"title":"  ","name":"Server","value":"x"})",
         Expected{"custom-0-0", "Field 1", FieldType::Text, "x", false}},
        {R"({"title":null,"name":"Server","value":"x"})",
         Expected{"custom-0-0", "Server", FieldType::Text, "x", false}},
        {R"({"title":["a"],"label":" Port ","value":"x"})",
         Expected{"custom-0-0", " Port ", FieldType::Text, "x", false}},
        {R"({"id":7,"value":"x"})", Expected{"custom-0-0", "7", FieldType::Text, "x", false}},
        {R"({"value":"x"})", Expected{"custom-0-0", "Field 1", FieldType::Text, "x", false}},
        // Plain values.
        {R"({"title":"t","value":false})",
         Expected{"custom-0-0", "t", FieldType::Text, "false", false}},
        {R"({"title":"t","value":12})", Expected{"custom-0-0", "t", FieldType::Text, "12", false}},
        {R"({"title":"t","value":[1,"a",{"b":2,"a":1}]})",
         Expected{"custom-0-0", "t", FieldType::Note, R"([1,"a",{"a":1,"b":2}])", false}},
        {R"({"title":"t","value":""})", std::nullopt},
        {R"({"title":"t","value":null})", std::nullopt},
        {R"({"title":"t"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("a string")", std::nullopt},
        // Keyed values, in the order of the key table.
        {R"({"title":"t","value":{"string":"s","concealed":"c"}})",
         Expected{"custom-0-0", "t", FieldType::Password, "c", true}},
        {R"({"title":"t","value":{"concealed":"","password":"p"}})", std::nullopt},
        {R"({"title":"t","value":{"concealed":1234}})",
         Expected{"custom-0-0", "t", FieldType::Password, "1234", true}},
        {R"({"title":"t","value":{"password":"p"}})",
         Expected{"custom-0-0", "t", FieldType::Password, "p", true}},
        {R"({"title":"t","value":{"totp":"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP"}})",
         Expected{"custom-0-0", "t", FieldType::Totp, "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV",
                  true}},
        {R"({"title":"t","value":{"url":"https://example.com"}})",
         Expected{"custom-0-0", "t", FieldType::Url, "https://example.com", false}},
        {R"({"title":"t","value":{"email":{"email_address":"a@example.com","provider":"x"}}})",
         Expected{"custom-0-0", "t", FieldType::Email, "a@example.com", false}},
        {R"({"title":"t","value":{"email":{"url":"u","value":"v"}}})",
         Expected{"custom-0-0", "t", FieldType::Email, "v", false}},
        {R"({"title":"t","value":{"phone":"+44 20 7946 0000"}})",
         Expected{"custom-0-0", "t", FieldType::Phone, "+44 20 7946 0000", false}},
        {R"({"title":"t","value":{"menu":"checking"}})",
         Expected{"custom-0-0", "t", FieldType::Text, "checking", false}},
        {R"({"title":"t","value":{"gender":"female"}})",
         Expected{"custom-0-0", "t", FieldType::Text, "female", false}},
        {R"({"title":"t","value":{"reference":"x7q3"}})",
         Expected{"custom-0-0", "t", FieldType::Text, "x7q3", false}},
        {R"({"title":"t","value":{"cardNumber":"4111111111111111"}})",
         Expected{"custom-0-0", "t", FieldType::Password, "4111111111111111", true}},
        {R"({"title":"t","value":{"creditCardNumber":"4111"}})",
         Expected{"custom-0-0", "t", FieldType::Password, "4111", true}},
        {R"({"title":"t","value":{"creditCardType":"visa"}})",
         Expected{"custom-0-0", "t", FieldType::Text, "visa", false}},
        {R"({"title":"t","value":{"oneTimePassword":"otpauth://totp/y"}})",
         Expected{"custom-0-0", "t", FieldType::Totp, "otpauth://totp/y", true}},
        {R"({"title":"t","value":{"note":"two\nlines"}})",
         Expected{"custom-0-0", "t", FieldType::Note, "two\nlines", false}},
        // An "email" object without an inner key falls through to the whole object.
        {R"({"title":"t","value":{"email":{"provider":"x"}}})",
         Expected{"custom-0-0", "t", FieldType::Note, R"({"email":{"provider":"x"}})", false}},
        // Dates and months.
        {R"({"title":"t","value":{"date":1700000000}})",
         Expected{"custom-0-0", "t", FieldType::Date, "2023-11-14", false}},
        {R"({"title":"t","value":{"date":"2023/11/14"}})",
         Expected{"custom-0-0", "t", FieldType::Date, "2023-11-14", false}},
        {R"({"title":"t","value":{"date":"14.11.23"}})",
         Expected{"custom-0-0", "t", FieldType::Date, "14.11.23", false}},
        {R"({"title":"t","value":{"monthYear":202511}})",
         Expected{"custom-0-0", "t", FieldType::MonthYear, "2025-11", false}},
        {R"({"title":"t","value":{"monthYear":11}})",
         Expected{"custom-0-0", "t", FieldType::MonthYear, "1970-01", false}},
        {R"({"title":"t","value":{"date":null,"monthYear":"2025-11"}})",
         Expected{"custom-0-0", "t", FieldType::MonthYear, "2025-11", false}},
        // Addresses.
        {R"({"title":"t","value":{"address":{"city":"Springfield","street":"1 Main St","zip":" "}}})",
         Expected{"custom-0-0", "t", FieldType::Address, "1 Main St\nSpringfield", false}},
        {R"({"title":"t","value":{"address":{"street":" ","country":""}}})",
         Expected{"custom-0-0", "t", FieldType::Address, R"({"country":"","street":" "})", false}},
        {R"({"title":"t","value":{"address":"Somewhere 1"}})",
         Expected{"custom-0-0", "t", FieldType::Address, "Somewhere 1", false}},
        {R"({"title":"t","value":{"address":null}})", std::nullopt},
        {R"({"title":"t","value":{"address":[]}})", std::nullopt},
        // Nothing known: the whole value object, keys sorted.
        {R"({"title":"t","value":{"z":{"b":[2],"a":1}}})",
         Expected{"custom-0-0", "t", FieldType::Note, R"({"z":{"a":1,"b":[2]}})", false}},
    };
    for (const auto& c : cases) {
        // Each case gets a new section, so a field left by one case cannot show up in the next.
        vault::Section section = vault::Section::create("s", "S");
        // The object is wrapped in an array of one and the section index is 0, which is where
        // "custom-0-0" and the fallback label "Field 1" in the table come from.
        append_custom_fields(json("[" + std::string(c.field) + "]"), section, 0);
        std::vector<Expected> expected;
        if (c.out) expected.push_back(*c.out);
        EXPECT_EQ(fields_of(section), expected) << c.field;
    }
}

TEST(OnePuxValuesTest, CustomFieldIdsCountEveryElementAndTheSectionIndex) {
    vault::Section section = vault::Section::create("1password-custom", "Custom Fields");
    // The string and the empty object give no field but still use up positions 0 and 1. The first
    // field therefore gets the id custom-10000-2 and, counting from 1, the label "Field 3". The
    // middle number is the section index, so these ids differ from those of a section with index
    // 0.
    append_custom_fields(json(R"(["text", {}, {"value":"a"}, {"title":"T","value":"b"}])"), section,
                         kCustomFieldsSectionIndex);
    EXPECT_EQ(fields_of(section),
              (std::vector<Expected>{{"custom-10000-2", "Field 3", FieldType::Text, "a", false},
                                     {"custom-10000-3", "T", FieldType::Text, "b", false}}));
    // Not an array: nothing.
    append_custom_fields(json(R"({"value":"a"})"), section, 1);
    // The object was ignored, though as an array element it would have given a field: the two
    // fields are those from before.
    EXPECT_EQ(section.fields.size(), 2u);
}

TEST(OnePuxValuesTest, RenderDateValueReadsDigitsThenEpochCounts) {
    // Separators are dropped first. Eight digits are cut 4-2-2, so "03/15/2025" is 03152025 and
    // becomes 0315-20-25. A month needs only six and takes the first six, so 1700000000 gives
    // 1700-00. Other whole numbers count from 1970: 1700000000 as seconds and 1700000000000 as
    // milliseconds reach the same day, and -86400 is the day before 1970-01-01. Scalars that fit
    // neither way come back as their own text; null and arrays give nothing.
    const struct {
        const char* json;
        bool month_year;
        std::optional<std::string> out;
    } cases[] = {
        {R"("20250315")", false, "2025-03-15"},
        {R"("2025-03-15")", false, "2025-03-15"},
        {R"("03/15/2025")", false, "0315-20-25"},  // only the digits' order counts
        {R"("2025-03")", true, "2025-03"},
        {R"("03/2025")", true, "0320-25"},
        {R"("2025-03-15")", true, "2025-03"},
        {"1700000000", false, "2023-11-14"},
        {"1700000000000", false, "2023-11-14"},  // milliseconds
        {"-1700000000000", false, "1916-02-18"},
        {"1700000000", true, "1700-00"},  // six digits or more read as a month first
        {"11", true, "1970-01"},
        {"-86400", false, "1969-12-31"},
        {R"("+5")", false, "1970-01-01"},
        {"99999999999999999", false, "99999999999999999"},  // past the year 9999
        {R"("-")", false, "-"},
        {R"("soon")", false, "soon"},
        {"true", false, "true"},
        {"null", false, std::nullopt},
        {"[20250315]", false, std::nullopt},
    };
    // The same JSON can stand in the table twice, once as a date and once as a month, so the
    // failure text says which reading was tried.
    for (const auto& c : cases) {
        const Json value = json(c.json);
        EXPECT_EQ(plain(render_date_value(&value, c.month_year)), c.out)
            << c.json << (c.month_year ? " as month" : " as date");
    }
    // A missing value may be passed as a null pointer and gives no date.
    EXPECT_EQ(plain(render_date_value(nullptr, false)), std::nullopt);
}

TEST(OnePuxValuesTest, DecimalIntegersAreWholeSignedAndWithinSixtyFourBits) {
    // The two limits of the type are accepted and one past the maximum is refused instead of
    // wrapping around. The minimum is a case of its own, because its digits without the sign do
    // not fit in the type. A sign needs a digit after it, and the whole text has to be used up, so
    // a leading blank, a trailing letter or ".0" gives nothing.
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-12", -12},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_integer(c.text), c.value) << c.text;
}

}  // namespace onepassword_pux_fields_test
}  // namespace
}  // namespace corvane::core::import::onepassword_pux
