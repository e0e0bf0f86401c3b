/*
 * Runs CSV text through import_chrome_csv and compares the outcome with one text per item plus the
 * skipped count, warnings and errors. A fixture file covers values that are awkward to carry:
 * commas and quotes in a password, a line break in a note, Chinese text and formula-like prefixes.
 * A table of inline contents then covers how the header row decides which column feeds which
 * field, and what happens when that row is ambiguous or unreadable.
 */
#include "core/import/chrome_csv.hpp"

#include <gtest/gtest.h>

#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace chrome_csv_test {

using testing::expect_result;

// Formula-like values come out unchanged. In "username==HYPERLINK" the first = belongs to the
// item's text form and the second is the value's own first character.
TEST(ChromeCsv, ImportsABrowserExport) {
    const ImportResult result = import_chrome_csv(testing::fixture("chrome.csv"), testing::kClock);
    expect_result(
        result, {.items =
                     {
                         "Mail [default/Details: username=ada@example.com password=p,w\"1 "
                         "url=https://mail.example.com/login]",
                         // No name: named after its address.
                         "https://bank.example.org [default/Details: username=ada password=s3cret "
                         "url=https://bank.example.org] notes=Branch: Main St.\r\nPIN in safe",
                         "邮箱 [default/Details: username=李雷 password=密码123 "
                         "url=https://mail.example.cn] notes=备注：中文",
                         // A password alone still gives the empty username first.
                         "Zoë's shop [default/Details: username= password=only-password "
                         "url=https://shop.example]",
                         // The bookmark without credentials is skipped.
                         "Sheet [default/Details: username==HYPERLINK(\"x\") password=+1-2 "
                         "url=https://sheet.example] notes=@note",
                     },
                 .skipped = 1});
    testing::expect_no_folders_or_attachments(result);
}

// Warnings count imported rows only. In the "group" case A and C hold Work, D is imported with an
// empty group, and B is skipped for want of credentials, so its Home is not counted: 2 rows. A
// header repeated for one field is an error on each data row, while bytes that are not UTF-8 in
// the header row switch to the fixed order, where the sixth column can only be reported by number.
TEST(ChromeCsv, BindsColumnsByTheirExactName) {
    const struct {
        std::string_view name;
        std::string content;
        // What a case leaves out here keeps the default of that type.
        testing::Expected expected;
    } cases[] = {
        {"columns in any order, no url field when empty",
         "note,password,username,url,name\nn,p,u,,A",
         {.items = {"A [default/Details: username=u password=p] notes=n"}}},
        {"a capital Name binds nothing",
         "Name,url,username,password\nA,https://a,u,p",
         {.items = {"https://a [default/Details: username=u password=p url=https://a]"},
          .warnings = {"Column \"Name\" was not imported: 1 imported row holds a value in it"}}},
        {"no credential columns: every row is skipped",
         "name,url\nA,https://a\nB,https://b",
         {.items = {}, .skipped = 2}},
        {"an unknown column is reported, counting imported rows only",
         "name,url,username,password,note,group\nA,,u,,,Work\nB,,,,,Home\nC,,u,,,Work\nD,,u,,,",
         {.items = {"A [default/Details: username=u password=]",
                    "C [default/Details: username=u password=]",
                    "D [default/Details: username=u password=]"},
          .skipped = 1,
          .warnings = {"Column \"group\" was not imported: 2 imported rows hold a value in it"}}},
        {"two columns of one field fail every row",
         "name,url,username,password,name\nA,,u,p,B\nC,,u,p,D",
         {.items = {},
          .errors = {"Parse error: CSV record 2 (line 2): duplicate field `name`",
                     "Parse error: CSV record 3 (line 3): duplicate field `name`"}}},
        {"an unreadable header row: rows are read by position",
         "n\xFF,url,username,password,note,extra\nA,https://a,u,p,n,x\nB,,,,,",
         {.items = {"A [default/Details: username=u password=p url=https://a] notes=n"},
          .skipped = 1,
          .warnings = {"Column 6 was not imported: 1 imported row holds a value in it"}}},
    };
    for (const auto& c : cases) {
        // All cases fail on the same source line, so the trace is what names the one at fault.
        SCOPED_TRACE(c.name);
        expect_result(import_chrome_csv(c.content, testing::kClock), c.expected);
    }
}

}  // namespace chrome_csv_test
}  // namespace
}  // namespace corvane::core::import
