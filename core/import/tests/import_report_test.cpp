// The checks every text import runs before and after its parser, in their order, and the
// report's counts.
#include "core/import/import_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::core::import {
namespace {
namespace import_report_test {

// Five columns, the 5 that the field-count errors below quote. The closing line break is part of
// the constant, so tests append their rows to it directly.
constexpr std::string_view kChromeHeader = "name,url,username,password,note\n";

void expect_refused(const CoreResult<ImportResult>& result, std::string_view error) {
    // A failed assertion returns from this helper only, before error() is called on a result that
    // holds no error; the calling loop goes on to its next case.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::InvalidArgument);
    EXPECT_EQ(result.error().message(), error);
}

TEST(ImportChecks, TheTextIsCheckedBeforeItIsParsed) {
    const std::string row = "A,,u,p,\n";
    std::string exactly_limit = std::string(kChromeHeader) + "A,,u,";
    // The header's 32 bytes and "A,,u," make 37, and the subtraction leaves 2 more for the closing
    // ",\n", so the text ends at exactly kMaxImportContentBytes. A longer header would shorten the
    // password, not move the total.
    exactly_limit += std::string(kMaxImportContentBytes - exactly_limit.size() - 2, 'p') + ",\n";
    std::string rows_limit(kChromeHeader);
    // A row is 8 bytes, so even the 100,001 rows of the refused case come to about 800 KB. That
    // keeps the byte limit out of play and lets the item limit answer.
    for (int i = 0; i < 100'000; ++i) rows_limit += row;
    // The bad rows are records 2 to 8, since the header is record 1. The good row at the end keeps
    // the file from being refused as one in which every row failed.
    const std::string seven_errors = std::string(kChromeHeader) + "1\n2\n3\n4\n5\n6\n7\n" + row;

    // Where every row failed, the refusal carries the first error alone: "y,z" is wrong too, with
    // 2 fields, yet only record 2 is named.
    const struct {
        std::string_view name;
        std::string content;
        std::string_view error;
    } refused[] = {
        {"only blanks and line breaks", " \r\n\t\n  ", "Import file is empty"},
        {"one byte over the limit", exactly_limit + "x", "Import file exceeds the 32 MiB limit"},
        {"one item over the limit", rows_limit + row, "Import contains more than 100000 items"},
        {"every row failed", std::string(kChromeHeader) + "x\ny,z\n",
         "Parse error: CSV record 2 (line 2): found 1 field, but the header row has 5"},
        {"a header row that leaves nothing to read", "\"name,url\nA,B\n",
         "Parse error: CSV record 1 (line 1): a quoted field is not closed before the end of the "
         "file"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        expect_refused(
            parse_import(ImportSource::ChromeCsv, r.content, std::nullopt, common::SystemClock()),
            r.error);
    }

    // Both limits are inclusive: the texts refused above with one more byte or one more row are
    // accepted here as they are.
    const auto at_limit =
        parse_import(ImportSource::ChromeCsv, exactly_limit, std::nullopt, common::SystemClock());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(preview_report(*at_limit).importable, 1U);
    const auto most_items =
        parse_import(ImportSource::ChromeCsv, rows_limit, std::nullopt, common::SystemClock());
    ASSERT_TRUE(most_items) << most_items.error().message();
    EXPECT_EQ(preview_report(*most_items).importable, 100'000U);

    // A report copies the first five errors and counts them all.
    const auto errors =
        parse_import(ImportSource::ChromeCsv, seven_errors, std::nullopt, common::SystemClock());
    ASSERT_TRUE(errors) << errors.error().message();
    const ImportReport report = preview_report(*errors);
    EXPECT_EQ(report.failed, 7U);
    ASSERT_EQ(report.error_examples.size(), 5U);
    // Index 4 is the fifth error, and errors start at record 2, so it names record 6. The examples
    // are thus the first five, in file order.
    EXPECT_EQ(report.error_examples[4],
              "Parse error: CSV record 6 (line 6): found 1 field, but the header row has 5");
    // A preview counts the one readable row as new but imported stays 0, as nothing has been
    // written.
    EXPECT_EQ(report.new_items, 1U);
    EXPECT_EQ(report.imported, 0U);

    const auto header_only =
        parse_import(ImportSource::ChromeCsv, kChromeHeader, std::nullopt, common::SystemClock());
    // A header without rows is a success with no items. The file of bad rows above was refused, so
    // an empty item list alone is not enough for a refusal.
    ASSERT_TRUE(header_only) << header_only.error().message();
    EXPECT_EQ(preview_report(*header_only).importable, 0U);
    EXPECT_EQ(preview_report(*header_only).failed, 0U);
}

TEST(ImportChecks, TheColumnMappingIsCheckedInItsOrder) {
    const std::string csv = "Site,Login,Secret,Code\nExample,ada,pw,\n";
    // No case can map a TOTP column through this helper, so a credential comes from the username
    // or the password argument alone.
    const auto mapping = [](std::optional<std::string> name, std::optional<std::string> username,
                            std::optional<std::string> password = std::nullopt,
                            std::optional<std::string> url = std::nullopt,
                            std::optional<std::string> notes = std::nullopt) {
        return CsvFieldMapping{.name = std::move(name),
                               .username = std::move(username),
                               .password = std::move(password),
                               .url = std::move(url),
                               .notes = std::move(notes),
                               .totp = std::nullopt};
    };
    // Some cases break two rules at once, and the message shows which is checked first: "Site" is
    // mapped twice in the second case, yet the missing credential is reported, and "Nowhere" is no
    // column, yet the duplicate header wins. Column names are matched exactly, so " Login" is not
    // trimmed and its message has two blanks. The unreadable header has no "Parse error: " prefix
    // here, unlike the Chrome refusal above.
    const struct {
        std::string_view name;
        std::string content;
        std::optional<CsvFieldMapping> mapping;
        std::string_view error;
    } refused[] = {
        {"no mapping", csv, std::nullopt, "CSV mapping is required"},
        {"no credential mapped", csv, mapping("Site", std::nullopt, std::nullopt, "Site", "Code"),
         "Map at least one username, password, or TOTP column"},
        {"a blank username is not mapped", csv, mapping("Site", "  \t"),
         "Map at least one username, password, or TOTP column"},
        {"an unreadable header row", "\"Site,Login\nx,y\n", mapping(std::nullopt, "Site"),
         "CSV record 1 (line 1): a quoted field is not closed before the end of the file"},
        {"duplicate headers come before the fields", "Site,Site\nx,y\n",
         mapping(std::nullopt, "Nowhere"), "CSV contains duplicate column names"},
        {"a column that does not exist", csv, mapping("Site", " Login"),
         "Mapped column does not exist:  Login"},
        {"one column mapped twice", csv, mapping(std::nullopt, "Login", "Login"),
         "CSV column is mapped more than once: Login"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        expect_refused(
            parse_import(ImportSource::GenericCsv, r.content, r.mapping, common::SystemClock()),
            r.error);
    }
    // Blank values map nothing.
    const auto parsed =
        parse_import(ImportSource::GenericCsv, csv, mapping("Site", "Login", "Secret", " ", ""),
                     common::SystemClock());
    // The blank url and the empty notes have to be dropped before the columns are looked up;
    // otherwise " " would be refused as a column that does not exist, as " Login" is.
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->items.size(), 1U);
    EXPECT_EQ(parsed->items[0].name.view(), "Example");
}

// A commit's report: the file's own counts, and what the session wrote and matched.
TEST(ImportReport, ACommitCountsWhatWasWrittenAndMatched) {
    const auto parsed =
        parse_import(ImportSource::ChromeCsv, std::string(kChromeHeader) + "A,,u,p,\nB,,v,q,\nx\n",
                     std::nullopt, common::SystemClock());
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The outcome is filled in by hand, so the report is checked without a session.
    session::ImportOutcome outcome;
    outcome.new_items = 1;
    outcome.existing_items = 1;
    const ImportReport report = commit_report(*parsed, outcome);
    // These two counts come from the parsed file: rows A and B are importable, and the lone "x"
    // has too few fields.
    EXPECT_EQ(report.importable, 2U);
    EXPECT_EQ(report.failed, 1U);
    // Two items were importable but only one counts as imported: the matched item is reported
    // apart, under existing_items.
    EXPECT_EQ(report.imported, 1U);
    EXPECT_EQ(report.new_items, 1U);
    EXPECT_EQ(report.existing_items, 1U);
    EXPECT_EQ(report.collections_created, 0U);
    // The list of what the file holds is the preview's: a commit does not carry it.
    EXPECT_TRUE(report.contents.empty());
    EXPECT_TRUE(report.error_texts.empty());
}

// A preview lists the file's items per kind, in the order the kinds first appear, and its
// messages in full, each list bounded while the counts say how many there are.
TEST(ImportReport, APreviewListsWhatTheFileHoldsPerKind) {
    ImportResult result;
    // A card comes first, so its kind has to lead the contents although the logins outnumber it.
    result.items.push_back(
        vault::VaultItem::create(vault::ItemType::CreditCard, "Visa", common::SystemClock().now()));
    // Two logins past the bound make the count and the length of the title list differ.
    for (std::size_t i = 0; i < kPreviewTitles + 2; ++i) {
        result.items.push_back(vault::VaultItem::create(
            vault::ItemType::Login, common::SecretString("Site " + std::to_string(i)),
            common::SystemClock().now()));
    }
    // This card comes after the logins and has to join the first card's entry instead of opening a
    // third. Its empty name still takes a place among the titles.
    result.items.push_back(
        vault::VaultItem::create(vault::ItemType::CreditCard, "", common::SystemClock().now()));
    for (std::size_t i = 0; i < kPreviewMessages + 1; ++i) {
        result.warnings.push_back("Item " + std::to_string(i) +
                                  " \"x\": its passkeys were not imported");
    }
    result.errors = {"Parse error: CSV record 2 (line 2): found 1 field, but the header row has 5"};

    const ImportReport report = preview_report(result);
    ASSERT_EQ(report.contents.size(), 2U);
    EXPECT_EQ(report.contents[0],
              (ImportKindContents{.kind = "credit_card", .count = 2, .titles = {"Visa", ""}}));
    EXPECT_EQ(report.contents[1].kind, "login");
    EXPECT_EQ(report.contents[1].count, kPreviewTitles + 2);
    ASSERT_EQ(report.contents[1].titles.size(), kPreviewTitles);
    // The titles kept are the first ones: numbering starts at 0, so the last one kept is
    // kPreviewTitles - 1 and the two after it are only counted.
    EXPECT_EQ(report.contents[1].titles.back(), "Site " + std::to_string(kPreviewTitles - 1));
    EXPECT_EQ(report.warnings, kPreviewMessages + 1);
    ASSERT_EQ(report.warning_texts.size(), kPreviewMessages);
    EXPECT_EQ(report.warning_texts[3], "Item 3 \"x\": its passkeys were not imported");
    EXPECT_EQ(report.error_texts, result.errors);
    // Only the first few stay in the examples every report carries.
    EXPECT_EQ(report.warning_examples.size(), kImportExamples);
}

}  // namespace import_report_test
}  // namespace
}  // namespace corvane::core::import
