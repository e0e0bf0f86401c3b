// The CSV export: which field fills each column, the dialect's quoting, and values
// written exactly as stored, so that another import reads back what the vault holds.
#include "core/export/csv_export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/export/tests/sample_items.hpp"
#include "core/import/generic_csv.hpp"

namespace corvane::core::exports {
namespace {
namespace csv_export_test {

using testing::field_of;
using vault::Field;
using vault::FieldType;
using vault::ItemType;

// Builds an item with one section that holds the given fields in the given order, since that order
// decides which value fills a column. The creation time comes from the real clock, which does no
// harm because no column shows it.
vault::VaultItem item_with(ItemType type, std::string_view name, std::vector<Field> fields,
                           std::string_view notes = {}) {
    auto item =
        vault::VaultItem::create(type, common::SecretString(name), common::SystemClock().now());
    auto section = vault::Section::create("s", "S");
    for (auto& field : fields) section.add_field(std::move(field));
    item.sections.push_back(std::move(section));
    item.notes = common::SecretString(notes);
    return item;
}

// Copies the text out of the self-wiping string, so that the tests can compare and search it as an
// ordinary one.
std::string csv_of(const std::vector<vault::VaultItem>& items) {
    return std::string(export_csv(items).view());
}

// An empty list must still name the columns, and must not add an empty record after them.
TEST(CsvExport, NoItemsGiveTheHeaderRowAlone) {
    EXPECT_EQ(csv_of({}), "name,type,url,username,password,notes\n");
}

// Each row is the whole record expected for its item, so a value that lands in a wrong column
// fails as surely as a missing one.
TEST(CsvExport, EachColumnTakesTheFirstQualifyingNonEmptyValue) {
    const struct {
        std::string name;
        vault::VaultItem item;
        std::string row;
    } cases[] = {
        {"no sections",
         vault::VaultItem::create(ItemType::Login, "Bare", common::SystemClock().now()),
         "Bare,Login,,,,"},
        {"an empty password is passed over",
         item_with(ItemType::Login, "P",
                   {Field::password("a", "Password", ""), Field::password("b", "Password", "2nd"),
                    Field::password("c", "Password", "3rd")}),
         "P,Login,,,2nd,"},
        {"e-mail before user name",
         item_with(ItemType::Login, "E",
                   {Field::email("e", "Email", "a@x"), Field::text("u", "Username", "bob")}),
         "E,Login,,a@x,,"},
        {"user name before e-mail",
         item_with(ItemType::Login, "U",
                   {Field::text("u", "Username", "bob"), Field::email("e", "Email", "a@x")}),
         "U,Login,,bob,,"},
        {"label lower-cased and searched as a substring",
         item_with(ItemType::Login, "L",
                   {Field::text("a", "User name", "no"), Field::text("b", "Login", "no"),
                    Field::text("c", "Work USERNAME (old)", "yes")}),
         "L,Login,,yes,,"},
        {"only text and e-mail fields give a user name",
         item_with(ItemType::Login, "K",
                   {field_of(FieldType::Note, "n", "Username", "note"),
                    field_of(FieldType::Phone, "p", "Username", "phone")}),
         "K,Login,,,,"},
        {"across sections, hidden flags ignored",
         [] {
             // The empty user name in the first section claims nothing, and the later section
             // fills the other columns. Of the two addresses the first one wins, and the differing
             // last arguments of the two field_of calls must make no difference.
             auto item = item_with(ItemType::Server, "S", {Field::text("u", "Username", "")});
             auto second = vault::Section::create("t", "T");
             second.add_field(field_of(FieldType::Url, "u", "Site", "https://a.example", true));
             second.add_field(field_of(FieldType::Password, "p", "Pass", "pw", false));
             second.add_field(Field::url("v", "Other", "https://b.example"));
             item.sections.push_back(std::move(second));
             return item;
         }(),
         "S,Server,https://a.example,,pw,"},
        {"TOTP and other kinds are left out",
         item_with(ItemType::CreditCard, "Card",
                   {Field::totp("t", "TOTP", "otpauth://totp/x?secret=AA"),
                    field_of(FieldType::Text, "n", "Number", "4111")}),
         "Card,Credit Card,,,,"},
        {"values written as stored, not trimmed",
         item_with(ItemType::SshKey, "  Key  ", {Field::password("p", "P", " pw ")}, "Näïve 鍵"),
         "  Key  ,SSH Key,,, pw ,Näïve 鍵"},
    };
    // Every case is exported alone, so the expected text is the header, its row and a single line
    // feed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_of({c.item}), std::string(kCsvHeader) + c.row + "\n");
    }
}

// Covers both sides of the rule: a comma, a double quote, a CR or an LF brings quotes, while
// semicolons, single quotes, blanks and tabs do not. The cell that reads say "hi" has 8 characters
// and is written with 12, two for the doubled quotes inside and two for the pair around it.
TEST(CsvExport, CellsAreQuotedOnlyWhenTheDialectNeedsIt) {
    const struct {
        std::string cell;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"semi;colon 'single' quote", "semi;colon 'single' quote"},
        {"a=b+c-d@e", "a=b+c-d@e"},
        {" =not first", " =not first"},
        // What a spreadsheet would start a formula with is no reason to change a value.
        {"=HYPERLINK(\"http://x\")", "\"=HYPERLINK(\"\"http://x\"\")\""},
        {"=1+2", "=1+2"},
        {"+1", "+1"},
        {"-5", "-5"},
        {"@SUM(A1)", "@SUM(A1)"},
        {"\tcmd", "\tcmd"},
        {"\r\ncmd", "\"\r\ncmd\""},
        {"=a,b", "\"=a,b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        common::SecretString out;
        // The second cell shows that the separator comes after the closing quote and that quoting
        // one cell does not affect the next. For the empty cell the record is just ",x\n".
        const std::string_view cells[] = {c.cell, "x"};
        append_csv_record(out, cells);
        EXPECT_EQ(out.view(), c.written + ",x\n");
    }
}

TEST(CsvExport, SampleVaultInOrderWithOneLineFeedPerRecord) {
    const auto items = testing::sample_items();
    const std::string csv = csv_of(items);
    // Records end in "\n" alone; the CRs and LFs left are inside quoted notes.
    ASSERT_TRUE(csv.ends_with("\n"));
    // A second line feed at the end would read as an empty record.
    EXPECT_FALSE(csv.ends_with("\n\n"));
    // Pins the first two records in full. The first has a password with both a quote and a comma,
    // and notes whose LF and CRLF must survive unchanged inside the quotes; the second has a
    // password that starts with a minus sign and stays unquoted.
    EXPECT_TRUE(csv.starts_with(std::string(kCsvHeader) +
                                "Bücherei Zürich — 図書館,Login,https://bücher.example/"
                                "login?a=1&b=2,jürgen@bücher.example,\"pä$$wörd \"\"quoted\"\", "
                                "with comma\",\"First line\nsecond line, with a comma\r\nthird "
                                "\"\"line\"\" 🗝️\"\n"
                                "Wi-Fi at home,Password,,,-x9@,\n"))
        << csv;
    // The line feeds at both ends of the searched text tie it to a whole record, so an extra or
    // missing column would not match.
    EXPECT_NE(csv.find("\nDeploy token,API Credential,,ci-bot,@sk_live_abc,\n"), std::string::npos);
    EXPECT_NE(csv.find("\nBuild host,Server,ssh://build.example,ops@example.com,,\n"),
              std::string::npos);
    // The notes begin with a line break, so the opening quote has to come before it or the record
    // would end too early.
    EXPECT_NE(csv.find("\nScan of contract,Document,,,,\"\r\nstarts with CRLF\"\n"),
              std::string::npos);
    // TOTP fields match no case in the choice of slots, so their text may not turn up in any
    // column.
    EXPECT_EQ(csv.find("otpauth"), std::string::npos);
    EXPECT_EQ(csv.find("work"), std::string::npos);  // tags are not exported
}

// Sends the values through the generic CSV importer, which proves that they can be read back and
// not only that they are written as expected. The value =a,"b" also needs quoting, so it tests the
// doubling and its reversal.
TEST(CsvExport, PasswordsThatLookLikeFormulasImportBackEqual) {
    const std::string_view passwords[] = {"=1+2",     "+x9@Kq", "-x9@Kq", "@sk_live",
                                          "=a,\"b\"", "-",      "\tlead"};
    std::vector<vault::VaultItem> items;
    for (const std::string_view password : passwords) {
        // The size is read before the item is added, so the names run from "Site 0" to "Site 6".
        // The password is stored as the notes too, which tests two columns with each value.
        items.push_back(item_with(
            ItemType::Login, "Site " + std::to_string(items.size()),
            {Field::text("u", "Username", "ada"), Field::password("p", "Password", password)},
            password));
    }
    // The columns are matched by their header names, and TOTP is left unmapped because the export
    // has no column for it.
    const auto imported = import::import_generic_csv(csv_of(items),
                                                     {.name = "name",
                                                      .username = "username",
                                                      .password = "password",
                                                      .url = "url",
                                                      .notes = "notes",
                                                      .totp = std::nullopt},
                                                     common::SystemClock());
    ASSERT_TRUE(imported.errors.empty()) << imported.errors.front();
    // Must hold before the loop, which indexes the imported items by the positions of the original
    // ones.
    ASSERT_EQ(imported.items.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(passwords[i]);
        std::string_view password;
        // Looks the password up by field type, so the test does not depend on how the importer
        // arranges sections and fields.
        for (const auto& section : imported.items[i].sections)
            for (const auto& field : section.fields)
                if (field.field_type == FieldType::Password) password = field.value.view();
        EXPECT_EQ(password, passwords[i]);
        EXPECT_EQ(imported.items[i].notes.view(), passwords[i]);
    }
}

}  // namespace csv_export_test
}  // namespace
}  // namespace corvane::core::exports
