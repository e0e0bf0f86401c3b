/*
 * Runs import_generic_csv, where the caller's CsvFieldMapping names the header that feeds each
 * field, and then tests reading such a mapping from JSON. The import tests show that a mapping is
 * followed as given: unmatched names, shared columns and an empty mapping all lead to a result and
 * not to an error. The JSON tests decode each accepted text both directly and through a
 * json::Value, and require the same mapping from both.
 */
#include "core/import/generic_csv.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace generic_csv_test {

using testing::expect_result;

// Each value is the text of a header. A field set to nullopt is not read, so no item below has a
// url.
const CsvFieldMapping kMapping{.name = "Site;Ignored",
                               .username = "Login",
                               .password = "Secret",
                               .url = std::nullopt,
                               .notes = "Comment",
                               .totp = "Code"};

// The second item has neither username nor password: a totp value alone is enough for a row to be
// imported.
TEST(GenericCsv, ImportsTheMappedColumns) {
    const ImportResult result =
        import_generic_csv(testing::fixture("generic.csv"), kMapping, testing::kClock);
    expect_result(result,
                  {.items = {"Example [default/Details: username=user1 password=pass1] "
                             "notes=first",
                             "Other [default/Details: "
                             "totp=otpauth://totp/Other?secret=JBFHX9CSUMMI2IFV] notes=second"},
                   .skipped = 1,
                   .warnings = {"Column \"Group\" was not imported: 1 imported row holds a "
                                "value in it"}});
    testing::expect_no_folders_or_attachments(result);
}

// An item text that starts with a blank has an empty name, as there was neither a name nor a URL
// to take. With headers "a,a" and the row "1,2" the first column gives the username 1 and the
// second counts as not imported, where the Chrome import would fail the row. With nothing mapped,
// rows are skipped and no warning arises, since only imported rows count. Columns are found by
// name, so an unreadable header row ends the import before any row is read or counted as skipped.
TEST(GenericCsv, ReadsEachMappingAsGivenWithoutCheckingIt) {
    const struct {
        std::string_view name;
        std::string content;
        CsvFieldMapping mapping;
        testing::Expected expected;
    } cases[] = {
        {"a name that no header has leaves its field unmapped",
         "a,b\nx,y",
         {.name = "missing", .username = "a", .password = "b"},
         {.items = {" [default/Details: username=x password=y]"}}},
        {"the URL names an item without a name",
         "n,u,p\n,https://x,p",
         {.name = "n", .password = "p", .url = "u"},
         {.items = {"https://x [default/Details: password=p url=https://x]"}}},
        {"two keys may read one column",
         "c\nv",
         {.name = "c", .username = "c", .password = "c", .url = "c"},
         {.items = {"v [default/Details: username=v password=v url=v]"}}},
        {"the first of two equal headers is read",
         "a,a\n1,2",
         {.username = "a"},
         {.items = {" [default/Details: username=1]"},
          .warnings = {"Column \"a\" was not imported: 1 imported row holds a value in it"}}},
        {"nothing mapped: every row is skipped", "a\n1\n2", {}, {.items = {}, .skipped = 2}},
        {"an unreadable header row is the only error",
         "a,\xC0\x80\nx,y",
         {.username = "a"},
         {.items = {},
          .errors = {"Header error: CSV record 1 (line 1): field 2 is not valid UTF-8"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(import_generic_csv(c.content, c.mapping, testing::kClock), c.expected);
    }
}

// In an object, missing and null keys leave the field unset, and an unknown key is passed over
// whatever its value. An array is read by position in the order name, username, password, url,
// notes, totp. An empty string is kept and differs from null: "" in fifth place gives notes an
// empty header name.
TEST(CsvFieldMappingJson, ReadsAnObjectOrSixValues) {
    namespace json = common::json;
    const struct {
        std::string_view text;
        CsvFieldMapping expected;
    } cases[] = {
        {R"({"username":"Login","password":null,"other":[1],"totp":"Code"})",
         {.username = "Login", .totp = "Code"}},
        {R"({})", {}},
        {R"(["N","U",null,"URL","",null])",
         {.name = "N", .username = "U", .url = "URL", .notes = ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto mapping = json::read<CsvFieldMapping>(c.text);
        ASSERT_TRUE(mapping) << mapping.error().to_string();
        EXPECT_EQ(*mapping, c.expected);
        const auto value = json::read<json::Value>(c.text);
        // The route through a parsed Value must give the same mapping as the direct read.
        EXPECT_EQ(json::from_value<CsvFieldMapping>(*value), *mapping);
    }

    // The columns count from 1 and are part of what is tested. In the duplicate case 19 is the
    // colon after the second "name"; for both arrays of wrong length it is the closing bracket, so
    // the seven nulls are counted to the end: 1 + 7 * 4 + 6 commas puts the bracket at 36.
    const struct {
        std::string_view text;
        std::string_view error;
    } refused[] = {
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
        {R"(["N","U",null,"URL",""])",
         "invalid length 5, expected struct CsvFieldMapping with 6 elements at line 1 column 23"},
        {R"([null,null,null,null,null,null,null])",
         "invalid length 7, expected struct CsvFieldMapping with 6 elements at line 1 column 36"},
        {R"({"name":1})", "invalid type: integer, expected a string at line 1 column 9"},
        {R"("name")", "invalid type: string, expected struct CsvFieldMapping at line 1 column 6"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const auto mapping = json::read<CsvFieldMapping>(r.text);
        // Must be fatal, because error() may only be read when there is no value.
        ASSERT_FALSE(mapping);
        EXPECT_EQ(mapping.error().to_string(), r.error);
    }
}

}  // namespace generic_csv_test
}  // namespace
}  // namespace corvane::core::import
