// Fields and sections: constructors, their JSON and the canonical section bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "vault/section.hpp"

namespace corvane::vault {
namespace {
namespace field_test {

namespace json = common::json;

// Runs the same checks over five of the constructors through a table of function pointers, so
// another constructor with this signature needs only a new row.
TEST(Field, ConstructorsSetKindAndHiddenAndCopyTextsUnchanged) {
    struct Case {
        Field (*make)(std::string_view, std::string_view, std::string_view);
        FieldType type;
        bool hidden;
    };
    const Case cases[] = {
        {&Field::text, FieldType::Text, false},   {&Field::password, FieldType::Password, true},
        {&Field::email, FieldType::Email, false}, {&Field::url, FieldType::Url, false},
        {&Field::totp, FieldType::Totp, true},
    };
    for (const auto& c : cases) {
        // The outer spaces, the newline and the two-byte character would expose a constructor that
        // trims or rewrites its arguments.
        const Field field = c.make(" id ", "Label\n", " v\xc3\xa9 ");
        EXPECT_EQ(field.id, " id ");
        EXPECT_EQ(field.label, "Label\n");
        EXPECT_EQ(field.value.view(), " v\xc3\xa9 ");
        EXPECT_EQ(field.field_type, c.type);
        EXPECT_EQ(field.hidden, c.hidden);
        // Empty texts are accepted for all three arguments and stay empty.
        const Field empty = c.make("", "", "");
        EXPECT_TRUE(empty.id.empty() && empty.label.empty() && empty.value.empty());
    }
}

// Pins two key orders: writing the struct directly keeps the declared order, while going through a
// generic value sorts the keys by name. The canonical section bytes rest on the first of these.
TEST(Field, WritesFiveKeysInOrderAndGenericValueSortsThem) {
    const Field field = Field::password("p", "Pass\"word", "s3\\cr\x01t/");
    EXPECT_EQ(
        json::write_secret(field).view(),
        R"({"id":"p","label":"Pass\"word","field_type":"password","value":"s3\\cr\u0001t/","hidden":true})");
    EXPECT_EQ(
        json::write_secret(json::to_secret_value(field)).view(),
        R"({"field_type":"password","hidden":true,"id":"p","label":"Pass\"word","value":"s3\\cr\u0001t/"})");
}

// One row of a reading table, shared by the field and section tests. The error text also selects
// the branch of checks that a row goes through.
struct ReadCase {
    const char* name;
    std::string text;
    std::string error;  // message without position; empty: reads
};

// Reads each text in two ways, straight from the text and through a generic value, and expects the
// same outcome from both except for a repeated key. Keys may come in any order, unknown ones are
// skipped, and an array of exactly five elements is read by position.
TEST(Field, ReadingRules) {
    // Rows without an error must all describe the same field, as they are compared with one
    // expected value. Where two keys are missing, the first in declared order is the one reported,
    // so the row lacking id and hidden names `id`.
    const ReadCase cases[] = {
        {"written order",
         R"({"id":"a","label":"b","field_type":"text","value":"v","hidden":false})", ""},
        {"reverse order",
         R"({"hidden":false,"value":"v","field_type":"text","label":"b","id":"a"})", ""},
        {"positional", R"(["a","b","text","v",false])", ""},
        {"extra nested key",
         R"({"id":"a","x":{"y":[null]},"label":"b","field_type":"text","value":"v","hidden":false})",
         ""},
        {"without hidden", R"({"id":"a","label":"b","field_type":"text","value":"v"})",
         "missing field `hidden`"},
        {"hidden null", R"({"id":"a","label":"b","field_type":"text","value":"v","hidden":null})",
         "invalid type: null, expected a boolean"},
        {"value null", R"({"id":"a","label":"b","field_type":"text","value":null,"hidden":false})",
         "invalid type: null, expected a string"},
        {"without id and hidden", R"({"label":"b","field_type":"text","value":"v"})",
         "missing field `id`"},
        {"ID is another key",
         R"({"ID":"a","label":"b","field_type":"text","value":"v","hidden":false})",
         "missing field `id`"},
        {"label twice, equal",
         R"({"id":"a","label":"b","label":"b","field_type":"text","value":"v","hidden":false})",
         "duplicate field `label`"},
        {"unknown kind", R"({"id":"a","label":"b","field_type":"Text","value":"v","hidden":false})",
         "unknown variant `Text`, expected one of `text`, `password`, `email`, `url`, `phone`, "
         "`date`, `month_year`, "
         "`address`, `totp`, `note`, `file`"},
        {"positional too short", R"(["a","b","text","v"])",
         "invalid length 4, expected struct Field with 5 elements"},
        {"positional too long", R"(["a","b","text","v",true,1])",
         "invalid length 6, expected struct Field with 5 elements"},
        {"not an object", R"("a")", "invalid type: string, expected struct Field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto field = json::read<Field>(c.text);
        // The parse result is unwrapped before the expected error is looked at, so every row has
        // to be well-formed JSON, even those meant to be refused.
        auto generic = json::from_value<Field>(json::parse(c.text).value());
        if (c.error.empty()) {
            // ASSERT leaves the whole test at the first failure, which keeps the dereferences
            // below from touching a result that holds no field; later rows are then not run.
            ASSERT_TRUE(field) << field.error().to_string();
            ASSERT_TRUE(generic) << generic.error().to_string();
            EXPECT_EQ(*field, Field::text("a", "b", "v"));
            EXPECT_EQ(*generic, *field);
            EXPECT_EQ(json::write_secret(*field).view(),
                      R"({"id":"a","label":"b","field_type":"text","value":"v","hidden":false})");
        } else if (c.error.starts_with("duplicate")) {
            ASSERT_FALSE(field);
            // Only the direct read sees both occurrences of the key, so it alone can report the
            // duplicate, even when the two values are equal.
            EXPECT_EQ(field.error().message, c.error);
            EXPECT_TRUE(field.error().has_position());
            EXPECT_TRUE(generic);  // a generic object holds the key once
        } else {
            ASSERT_FALSE(field);
            EXPECT_EQ(field.error().message, c.error);
            EXPECT_TRUE(field.error().has_position());
            ASSERT_FALSE(generic);
            // Comparing the full string rather than the message shows that an error from a generic
            // value carries no position text, unlike one from the direct read.
            EXPECT_EQ(generic.error().to_string(), c.error);
        }
    }
}

// Field::password would set the flag to true, so a false that survives shows that the reader takes
// it from the text and does not derive it from the kind.
TEST(Field, KeepsTheHiddenFlagItWasGiven) {
    auto field = json::read<Field>(std::string_view(R"(["a","b","password","v",false])"));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->field_type, FieldType::Password);
    EXPECT_FALSE(field->hidden);
}

// The same double reading for sections, whose positional form has exactly three elements. An empty
// list of fields is accepted, but null or an object in its place is refused.
TEST(Section, ReadingRules) {
    // In the row with a bad inner field the section has its own label; the message comes from the
    // field {"id":"a"}, where label is the first key missing.
    const ReadCase cases[] = {
        {"empty fields", R"({"id":"s","label":"L","fields":[]})", ""},
        {"positional", R"(["s","L",[]])", ""},
        {"fields as object", R"({"id":"s","label":"L","fields":{}})",
         "invalid type: object, expected a sequence"},
        {"positional without fields", R"(["s","L"])",
         "invalid length 2, expected struct Section with 3 elements"},
        {"positional too long", R"(["s","L",[],null])",
         "invalid length 4, expected struct Section with 3 elements"},
        {"missing label", R"({"id":"s","fields":[]})", "missing field `label`"},
        {"fields null", R"({"id":"s","label":"L","fields":null})",
         "invalid type: null, expected a sequence"},
        {"bad field inside", R"({"id":"s","label":"L","fields":[{"id":"a"}]})",
         "missing field `label`"},
        {"not an object", "7", "invalid type: integer, expected struct Section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto section = json::read<Section>(c.text);
        auto generic = json::from_value<Section>(json::parse(c.text).value());
        if (c.error.empty()) {
            ASSERT_TRUE(section) << section.error().to_string();
            // Accepted rows must all give id "s", label "L" and no fields.
            EXPECT_EQ(*section, Section::create("s", "L"));
            ASSERT_TRUE(generic);
            EXPECT_EQ(*generic, *section);
        } else {
            ASSERT_FALSE(section);
            EXPECT_EQ(section.error().message, c.error);
            ASSERT_FALSE(generic);
            // Only the message is compared for both ways of reading; positions are left to the
            // field test.
            EXPECT_EQ(generic.error().message, c.error);
        }
    }
}

TEST(Section, CreateAddFieldAndWriting) {
    // Empty members are still written, so all three keys are present even in a blank section.
    EXPECT_EQ(json::write_secret(Section::create("", "")).view(),
              R"({"id":"","label":"","fields":[]})");

    Section section = Section::create("default", "Details");
    section.add_field(Field::text("username", "Username", "alice"));
    section.add_field(Field::text("username", "Username", "alice"));  // duplicates are kept
    ASSERT_EQ(section.fields.size(), 2u);
    // The first 11 characters are exactly {"fields":[ and show that the generic value puts fields
    // ahead of id and label; the next check covers the other end.
    EXPECT_EQ(json::write_secret(json::to_secret_value(section)).view().substr(0, 11),
              R"({"fields":[)");
    EXPECT_TRUE(json::write_secret(json::to_secret_value(section))
                    .view()
                    .ends_with(R"(],"id":"default","label":"Details"})"));
}

// Covers the properties a comparison of contents relies on: fixed bytes for a known list, equal
// bytes for equal lists and different bytes once the order changes.
TEST(Section, SectionsJsonIsTheCanonicalBytesOfTheList) {
    Section a = Section::create("s1", "One");
    a.add_field(Field::text("u", "User", "alice"));
    a.add_field(Field::password("p", "Pass", "pw"));
    // No label and no fields, so the expected text also shows how a blank section looks after a
    // filled one.
    Section b = Section::create("s2", "");

    const std::vector<Section> sections = {a, b};
    // Two adjacent raw literals form one expected string. It has no spaces between tokens, and its
    // keys follow the declared order, not the sorted one of a generic value.
    EXPECT_EQ(
        sections_json(sections).view(),
        R"([{"id":"s1","label":"One","fields":[{"id":"u","label":"User","field_type":"text","value":"alice","hidden":false},)"
        R"({"id":"p","label":"Pass","field_type":"password","value":"pw","hidden":true}]},{"id":"s2","label":"","fields":[]}])");
    EXPECT_EQ(sections_json({}).view(), "[]");

    std::vector<Section> copy = sections;
    EXPECT_EQ(sections_json(copy), sections_json(sections));
    // The same two fields remain and only their order differs, which must be enough to change the
    // bytes.
    std::swap(copy[0].fields[0], copy[0].fields[1]);
    EXPECT_NE(sections_json(copy), sections_json(sections));
}

}  // namespace field_test
}  // namespace
}  // namespace corvane::vault
