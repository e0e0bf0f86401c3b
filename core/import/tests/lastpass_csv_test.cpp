/*
 * Runs the LastPass CSV importer on a fixture export and on short inline texts, and compares each
 * result as a whole. An item is written as one line by the shared describe(), so an expectation
 * shows its kind, name, fields and notes together. Members left out of an Expected stand for no
 * errors, no skipped rows and no warnings, and so are checked as well.
 */
#include "core/import/lastpass_csv.hpp"

#include <gtest/gtest.h>

#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace lastpass_csv_test {

using testing::expect_result;

TEST(LastPassCsv, ImportsALastPassExport) {
    // The name testing means corvane::core::import::testing here, which lookup finds before the
    // ::testing of GoogleTest.
    const ImportResult result =
        import_lastpass_csv(testing::fixture("lastpass.csv"), testing::kClock);
    expect_result(result,
                  {.items =
                       {
                           // The grouped set-up key becomes a URI the code commands read.
                           "GitHub [default/Details: username=octo password=gh-pass "
                           "url=https://github.com/login "
                           "totp=otpauth://totp/GitHub?secret=JBFHX9CSUMMI2IFV] "
                           "notes=Recovery codes:\nabc-123\ndef-456",
                           // The note's marker address is no address of the note's.
                           "secure_note Server notes notes=NoteType:Server Notes\nHostname:db1",
                           // A one-time code alone keeps the row; it has no name, so the address.
                           "https://vpn.example [default/Details: url=https://vpn.example "
                           "totp=otpauth://totp/VPN:ada?secret=JBFHX9CSUMMI2IFV&issuer=VPN]",
                           "Forum — français [default/Details: username=Zoë password=pässwörd "
                           "url=https://forum.example]",
                       },
                   .warnings = {
                       "Column \"grouping\" was not imported: 3 imported rows hold a value in it",
                       "Column \"fav\" was not imported: 4 imported rows hold a value in it",
                   }});
    testing::expect_no_folders_or_attachments(result);
}

// A row without a name takes its address as the name, and with neither it keeps an empty one, as
// the ",,p" row does. Notes alone do not save a row, so "Nothing" is skipped.
TEST(LastPassCsv, KeepsRowsWithAnyCredentialAndNamesThemAfterTheirAddress) {
    const struct {
        std::string_view name;
        std::string content;
        testing::Expected expected;
    } cases[] = {
        {"no name column",
         "url,username,password\nhttps://a,u,\n,,p\n,,",
         {.items = {"https://a [default/Details: username=u url=https://a]",
                    " [default/Details: password=p]"},
          .skipped = 1}},
        {"only non-empty values become fields",
         "name,totp,extra\nCode,not a secret,\nNothing,,notes only",
         {.items = {"Code [default/Details: totp=not a secret]"}, .skipped = 1}},
        {"note rows are notes whatever they hold; only the exact marker makes one",
         "url,username,password,extra,name\nhttp://sn,,,,\nhttp://sn,,p,body,Wi-Fi\n"
         "http://sn/,,,body,Not a note\nHTTP://SN,u,,,Upper",
         {.items = {"secure_note ", "secure_note Wi-Fi [default/Details: password=p] notes=body",
                    "Upper [default/Details: username=u url=HTTP://SN]"},
          .skipped = 1}},
        {"names are compared exactly",
         "URL,username,Password\nhttps://a,u,p",
         {.items = {" [default/Details: username=u]"},
          .warnings = {"Column \"URL\" was not imported: 1 imported row holds a value in it",
                       "Column \"Password\" was not imported: 1 imported row holds a value in "
                       "it"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(import_lastpass_csv(c.content, testing::kClock), c.expected);
    }
}

}  // namespace lastpass_csv_test
}  // namespace
}  // namespace corvane::core::import
