// What every CSV importer does alike: the dialect's faults are faults of one row, the
// rows around them are imported, and hostile sizes stop the reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/import/chrome_csv.hpp"
#include "core/import/generic_csv.hpp"
#include "core/import/lastpass_csv.hpp"
#include "core/import/onepassword_csv.hpp"
#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace csv_import_test {

using testing::describe;
using testing::expect_result;
using testing::Expected;

// One importer together with the same login written in its own column order. This lets a single
// pattern or edit be tried on all four and compared with one expected text.
struct Importer {
    std::string_view name;
    // Takes the content alone; the clock, and for the generic importer the mapping, are already
    // bound inside.
    std::function<ImportResult(std::string_view)> run;
    std::string header;
    std::string good;   // a row that gives kGoodItem
    // Needs as many fields as the header. With a comma too few it would be a size fault of the row
    // and no longer a skipped row.
    std::string empty;  // a row of empty fields
};

// No totp appears here, because rows whose header has a column for it leave that column empty.
constexpr std::string_view kGoodItem =
    "A [default/Details: username=u password=p url=https://a] notes=n";

std::vector<Importer> importers() {
    // These names must match the generic header below. A name that no header has is no error: its
    // field would just be missing from the item.
    const CsvFieldMapping mapping{.name = "name",
                                  .username = "username",
                                  .password = "password",
                                  .url = "url",
                                  .notes = "note",
                                  .totp = "totp"};
    // The generic lambda copies the mapping, since it is called after this function has returned
    // and the local is gone.
    return {
        {"chrome", [](std::string_view c) { return import_chrome_csv(c, testing::kClock); },
         "name,url,username,password,note", "A,https://a,u,p,n", ",,,,"},
        {"lastpass", [](std::string_view c) { return import_lastpass_csv(c, testing::kClock); },
         "url,username,password,totp,extra,name", "https://a,u,p,,n,A", ",,,,,"},
        {"1password", [](std::string_view c) { return import_1password_csv(c, testing::kClock); },
         "Title,Url,Username,Password,OTPAuth,Notes", "A,https://a,u,p,,n", ",,,,,"},
        {"generic",
         [mapping](std::string_view c) { return import_generic_csv(c, mapping, testing::kClock); },
         "name,url,username,password,note,totp", "A,https://a,u,p,n,", ",,,,,"},
    };
}

// Fills "H" (header), "G" (good row), "E" (empty row) into a template.
std::string fill(std::string_view pattern, const Importer& importer) {
    std::string out;
    // One pass over the pattern, so letters inside inserted text are not expanded again. For
    // chrome, "H\nE" becomes "name,url,username,password,note\n,,,,". A pattern cannot hold a
    // capital H, G or E as plain text.
    for (const char c : pattern) {
        if (c == 'H')
            out += importer.header;
        else if (c == 'G')
            out += importer.good;
        else if (c == 'E')
            out += importer.empty;
        else
            out += c;
    }
    return out;
}

// A faulty row costs only itself: with the middle one of three rows too wide, 2 items and 1 error
// remain. An open quote is different, as it takes in everything up to the end of the content. The
// row before it is still imported, but the good row after it becomes part of the unclosed field.
TEST(CsvImport, EveryImporterReadsTheDialectAlike) {
    const std::string good(kGoodItem);
    const struct {
        std::string_view name;
        // Watch the letter after a hex escape: G and H end "\xFF", but E is a hex digit and would
        // be read into the escape.
        std::string_view pattern;
        std::size_t items;
        // Compared as a prefix because the counts differ by importer. One field too many is 6
        // against 5 for chrome and 7 against 6 for the others, so that text stops at "found".
        std::string_view error;  // after "Parse error: ", the fields counted by the case
        std::uint64_t skipped;
    } cases[] = {
        {"empty content", "", 0, "", 0},
        {"header alone", "H\r\n\r\n", 0, "", 0},
        {"blank lines count as nothing", "\n\nH\n\n\nG\n\n", 1, "", 0},
        {"a row of empty fields is skipped", "H\nE\nG", 1, "", 1},
        {"one field too many", "H\nG\nG,x\nG", 2, "CSV record 3 (line 3): found", 0},
        {"one field too few", "H\nG\nx\nG", 2, "CSV record 3 (line 3): found 1 field,", 0},
        {"invalid UTF-8", "H\n\xFFG\nG", 1, "CSV record 2 (line 2): field 1 is not valid UTF-8", 0},
        {"a quote left open", "H\nG\n\"G\nG\n", 1,
         "CSV record 3 (line 3): a quoted field is not closed before the end of the file", 0},
        {"a quote left open in the header row", "\"H\nG\nG\n", 0,
         "CSV record 1 (line 1): a quoted field is not closed before the end of the file", 0},
        {"byte-order mark and every line end", "\xEF\xBB\xBFH\r\nG\rG\nG", 3, "", 0},
    };
    for (const Importer& importer : importers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(importer.name) + ": " + std::string(c.name));
            const ImportResult result = importer.run(fill(c.pattern, importer));
            // The parentheses pick the constructor that makes c.items copies of the good text.
            EXPECT_EQ(describe(result), std::vector<std::string>(c.items, good));
            EXPECT_EQ(result.skipped, c.skipped);
            if (c.error.empty()) {
                // The streamed message is evaluated only when the check fails, so front() is not
                // called on an empty list.
                EXPECT_TRUE(result.errors.empty()) << result.errors.front();
            } else {
                // Has to be fatal, as errors[0] is read below.
                ASSERT_EQ(result.errors.size(), 1U);
                // The mapped import reads nothing without its header row's names.
                const bool header_fault = c.error.starts_with("CSV record 1 ");
                const std::string prefix =
                    header_fault && importer.name == "generic" ? "Header error: " : "Parse error: ";
                EXPECT_TRUE(result.errors[0].starts_with(prefix + std::string(c.error)))
                    << result.errors[0];
            }
            EXPECT_TRUE(result.warnings.empty());
            testing::expect_no_folders_or_attachments(result);
        }
    }
}

TEST(CsvImport, ValuesAreTakenExactlyAsRead) {
    for (const Importer& importer : importers()) {
        SCOPED_TRACE(importer.name);
        // Blanks around values, a formula prefix, quotes and a multi-line note.
        std::string row = importer.good;
        // Each search includes the commas around the value, so it finds the whole field in any
        // column order. The replacement puts the commas back, which the next search for ",p,"
        // depends on.
        row.replace(row.find(",u,"), 3, ", =1+1 ,");
        // Written out this is "@""p""", which reads as @"p": the outer quotes go and each doubled
        // quote becomes one.
        row.replace(row.find(",p,"), 3, ",\"@\"\"p\"\"\",");
        // The quotes are needed here; a bare line break would end the record.
        row.replace(row.find(",n"), 2, ",\"-x\r\n+y\"");
        const ImportResult result = importer.run(importer.header + "\n" + row);
        // The two blanks before "password=" are the value's own trailing blank and the separator.
        expect_result(result, {.items = {"A [default/Details: username= =1+1  password=@\"p\" "
                                         "url=https://a] notes=-x\r\n+y"}});
    }
}

// The line of 10 * 1024 * 1024 = 10485760 commas has one field more than commas, 10485761. It
// fails as record 3, and row B after it is still imported.
TEST(CsvImport, ReadsALongLineAndFailsALineOfCommasAlone) {
    const std::string long_value(10 * 1024 * 1024, 'p');
    const std::string commas(10 * 1024 * 1024, ',');
    const ImportResult result = import_chrome_csv(
        "name,url,username,password,note\nA,,u," + long_value + ",\n" + commas + "\nB,,v,,\n",
        testing::kClock);
    ASSERT_EQ(result.items.size(), 2U);
    // Field 0 is the username, so the password is field 1.
    EXPECT_EQ(result.items[0].sections[0].fields[1].value.view(), long_value);
    EXPECT_EQ(result.errors, std::vector<std::string>{"Parse error: CSV record 3 (line 3): found "
                                                      "10485761 fields, but the header row has 5"});
}

TEST(CsvImport, StopsOnceAnImportIsTooLargeToBeAccepted) {
    for (const Importer& importer : importers()) {
        // These names must match the ones in importers(). If neither did, the loop would pass
        // without checking anything.
        if (importer.name != "chrome" && importer.name != "generic") continue;
        SCOPED_TRACE(importer.name);
        std::string rows = importer.header + "\n";
        for (std::size_t i = 0; i < kMaxImportItems + 5; ++i) rows += importer.good + "\n";
        const ImportResult many = importer.run(rows);
        // Reading ends one item above the limit, so the result itself shows that the limit was
        // passed. The last 4 of the kMaxImportItems + 5 rows give no items.
        EXPECT_EQ(many.items.size(), kMaxImportItems + 1);

        std::string bad = importer.header + "\n" + importer.good + "\n";
        // Each "x" is one field under a wider header, hence one error per row.
        for (std::size_t i = 0; i < kMaxImportErrors + 1; ++i) bad += "x\n";
        const ImportResult refused = importer.run(bad + importer.good);
        // Past the error limit the result is replaced as a whole: the good row read first is gone
        // too, and a single message stands in for the row errors.
        expect_result(refused, {.items = {}, .errors = {std::string(kImportStopped)}});
    }
}

}  // namespace csv_import_test
}  // namespace
}  // namespace corvane::core::import
