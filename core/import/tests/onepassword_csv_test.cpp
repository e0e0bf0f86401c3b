/*
 * Runs the 1Password CSV importer on two fixtures that differ in how their headers are spelled,
 * then on inline texts that show which header spellings bind to a field. Both fixtures are held
 * against one shared expectation, so a spelling that stops binding shows up as a lost field.
 */
#include "core/import/onepassword_csv.hpp"

#include <gtest/gtest.h>

#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace onepassword_csv_test {

using testing::expect_result;

const testing::Expected kExport = {
    .items =
        {
            "Email [default/Details: username=ada password=pw1 url=https://mail.example.com "
            "totp=otpauth://totp/Mail:ada?secret=JBFHX9CSUMMI2IFV] notes=two\nlines",
            "https://nameless.example [default/Details: username=bob password=pw2 "
            "url=https://nameless.example]",
            "Wi-Fi [default/Details: password=router-pass] notes=SSID: home",
        },
    // The card carries no credential; its number is only in the notes column.
    .skipped = 1,
};

TEST(OnePasswordCsv, ImportsBothSpellingsOfTheExportAlike) {
    // Only the capitalised export has a "Type" column, so the copy differs from kExport in that
    // warning alone.
    testing::Expected with_type = kExport;
    with_type.warnings = {"Column \"Type\" was not imported: 3 imported rows hold a value in it"};
    const ImportResult capitals =
        import_1password_csv(testing::fixture("onepassword.csv"), testing::kClock);
    expect_result(capitals, with_type);
    testing::expect_no_folders_or_attachments(capitals);
    expect_result(import_1password_csv(testing::fixture("onepassword_lower.csv"), testing::kClock),
                  kExport);
}

TEST(OnePasswordCsv, AcceptsOnlyTheKnownSpellings) {
    const struct {
        std::string_view name;
        std::string content;
        testing::Expected expected;
    } cases[] = {
        {"the other spellings",
         "URL,One-time password,Note,Username\nhttps://a,JBFHX9CSUMMI2IFV,n,u\n"
         "x,,,\n",
         {.items = {"https://a [default/Details: username=u url=https://a "
                    "totp=otpauth://totp/https%3A%2F%2Fa?secret=JBFHX9CSUMMI2IFV] notes=n"},
          .skipped = 1}},
        {"website in either case",
         "Website,password\nhttps://w,p",
         {.items = {"https://w [default/Details: password=p url=https://w]"}}},
        {"lower-case note, a blank around a name or another mix of capitals binds nothing",
         "note, Title,USERNAME,password\nn,A,u,p",
         {.items = {" [default/Details: password=p]"},
          .warnings = {"Column \"note\" was not imported: 1 imported row holds a value in it",
                       "Column \" Title\" was not imported: 1 imported row holds a value in it",
                       "Column \"USERNAME\" was not imported: 1 imported row holds a value in "
                       "it"}}},
        {"Title and title are one field",
         "Title,title,Password\nA,B,p\nC,D,q",
         {.items = {},
          .errors = {"Parse error: CSV record 2 (line 2): duplicate field `Title`",
                     "Parse error: CSV record 3 (line 3): duplicate field `Title`"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(import_1password_csv(c.content, testing::kClock), c.expected);
    }
}

}  // namespace onepassword_csv_test
}  // namespace
}  // namespace corvane::core::import
