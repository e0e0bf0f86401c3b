/*
 * Feeds raw text to CsvReader and compares the records, their numbers and starting lines, and the
 * faults. A call to next() has three outcomes: an error, true with the record filled, or false at
 * the end; read_all drives it through them and copies the fields out, as one CsvRecord is reused
 * for every call. Field count and UTF-8 are not checked by next() but by separate calls on the
 * record it filled. parse_csv_headers is tested last, on the first record alone.
 */
#include "core/import/csv_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::core::import {
namespace {
namespace csv_reader_test {

using Records = std::vector<std::vector<std::string>>;

struct Read {
    Records records;
    std::vector<std::pair<std::size_t, std::size_t>> positions;  // number, line
    // Stays empty when the content was read to its end without a fault.
    std::string fault;
};

Read read_all(std::string_view content) {
    Read out;
    CsvReader reader(content);
    CsvRecord record;
    for (;;) {
        auto next = reader.next(record);
        if (!next) {
            out.fault = next.error();
            // The open quote has used up the rest of the content, so the next call must report a
            // plain end, not the fault again or another record.
            EXPECT_FALSE(*reader.next(record)) << "the reader goes on after an open quote";
            break;
        }
        if (!*next) break;
        std::vector<std::string> fields;
        // Bounded by kept(), not size(): fields beyond the column limit are counted but cannot be
        // read.
        for (std::size_t i = 0; i < record.kept(); ++i) fields.emplace_back(record[i]);
        out.records.push_back(std::move(fields));
        out.positions.emplace_back(record.number(), record.line());
    }
    return out;
}

// A quote is special only as the first character of a field. So ab"c,d" splits at its comma, and a
// blank before the quote makes the quote text. After the closing quote the rest is plain text too:
// "ab"c"d gives abc"d. An empty line gives no record, while a line of two commas gives three empty
// fields.
TEST(CsvReader, ReadsTheDialect) {
    const struct {
        std::string_view name;
        // The literal with the byte-order mark before b is split because b is a hex digit and
        // would extend the escape. The content with a NUL passes its length, 6 bytes, since a
        // plain C string would end at the NUL.
        std::string_view content;
        Records expected;
    } cases[] = {
        {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"byte-order mark at the start",
         "\xEF\xBB\xBFname,url\r\nx,y",
         {{"name", "url"}, {"x", "y"}}},
        {"byte-order mark elsewhere is text",
         "a\n\xEF\xBB\xBF"
         "b",
         {{"a"},
          {"\xEF\xBB\xBF"
           "b"}}},
        {"CR, LF and CRLF each end a record", "a\rb\r\nc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"blank lines count as nothing", "\n\r\n\ra\n\n\r\r\nb\n\n", {{"a"}, {"b"}}},
        {"quoted commas, line breaks and doubled quotes",
         "\"x,y\",\"l1\r\nl2\nl3\",\"say \"\"hi\"\"\",\"\"",
         {{"x,y", "l1\r\nl2\nl3", "say \"hi\"", ""}}},
        {"empty fields", ",,\na,", {{"", "", ""}, {"a", ""}}},
        {"nothing trimmed", " a , \"b\" ,\t", {{" a ", " \"b\" ", "\t"}}},
        {"a quote inside an unquoted field is text", "ab\"c,d\"", {{"ab\"c", "d\""}}},
        {"text after a closing quote is kept", "\"ab\"c\"d,e", {{"abc\"d", "e"}}},
        {"formula prefixes stay text",
         "=1+2,+A1,-B1,@SUM(C1)",
         {{"=1+2", "+A1", "-B1", "@SUM(C1)"}}},
        {"no comment lines", "#a,b", {{"#a", "b"}}},
        {"NUL and non-ASCII",
         std::string_view("\0x,\xE4\xB8\xAD", 6),
         {{std::string("\0x", 2), "\xE4\xB8\xAD"}}},
        {"empty content", "", {}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_all(c.content);
        EXPECT_EQ(read.records, c.expected);
        EXPECT_EQ(read.fault, "");
    }
}

TEST(CsvReader, NumbersRecordsFromTheHeaderAndGivesTheLineEachStartsOn) {
    const Read read = read_all("h1,h2\n\"multi\nline\",x\n\r\nlast,y\r\"a\r\nb\",z");
    ASSERT_EQ(read.records.size(), 4U);
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {
        {1, 1}, {2, 2}, {3, 5}, {4, 6}};
    EXPECT_EQ(read.positions, expected);
}

// The fault gives the line where the record starts, not the one where the content ran out. Records
// read before it stay valid.
TEST(CsvReader, AQuoteLeftOpenIsAFaultOfItsRecordAndEndsTheFile) {
    const Read read = read_all("name,password\nok,1\n\"open,2\nnext,3\nlast,4\n");
    EXPECT_EQ(read.records, (Records{{"name", "password"}, {"ok", "1"}}));
    EXPECT_EQ(read.fault,
              "CSV record 3 (line 3): a quoted field is not closed before the end of the file");
}

TEST(CsvReader, KeepsAtMostTheColumnLimitButCountsEveryField) {
    // n commas separate n + 1 fields, hence kMaxCsvColumns + 11 in the size check.
    const std::string content = std::string(kMaxCsvColumns + 10, ',') + "\nx";
    CsvReader reader(content);
    CsvRecord record;
    ASSERT_TRUE(*reader.next(record));
    EXPECT_EQ(record.size(), kMaxCsvColumns + 11);
    EXPECT_EQ(record.kept(), kMaxCsvColumns);
    // The short record must replace the wide one completely, with no count or field left over.
    ASSERT_TRUE(*reader.next(record));
    EXPECT_EQ(record.size(), 1U);
    EXPECT_EQ(record[0], "x");
    EXPECT_FALSE(*reader.next(record));
}

TEST(CsvRecord, FaultsNameTheRecordAndLine) {
    CsvReader reader("a,b\n\n1,\xC3\x28,3\n");
    CsvRecord record;
    ASSERT_TRUE(*reader.next(record));
    EXPECT_TRUE(record.check_size(2));
    EXPECT_TRUE(record.check_utf8());
    ASSERT_TRUE(*reader.next(record));
    EXPECT_EQ(record.check_size(2).error(),
              "CSV record 2 (line 3): found 3 fields, but the header row has 2");
    EXPECT_EQ(record.check_utf8().error(), "CSV record 2 (line 3): field 2 is not valid UTF-8");
}

// Content without any record gives an empty list, not an error. Only the first record is judged,
// so bad bytes in a data row do not matter here.
TEST(CsvHeaders, AreTheFirstRecordExactlyAsRead) {
    const struct {
        std::string_view name;
        std::string_view content;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty content", "", {}},
        {"blank lines only", "\r\n\n", {}},
        {"header alone",
         "\xEF\xBB\xBFname, url ,\"user\"\"name\"",
         {"name", " url ", "user\"name"}},
        {"blank lines before it", "\n\nTitle,Url\nrow,1", {"Title", "Url"}},
        {"invalid UTF-8 in a data row only", "a,b\n\xFF,1", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto headers = parse_csv_headers(c.content);
        ASSERT_TRUE(headers) << headers.error();
        EXPECT_EQ(*headers, c.expected);
    }

    const struct {
        std::string_view name;
        std::string content;
        std::string expected;
    } faults[] = {
        {"not UTF-8", "name,\xED\xA0\x80", "CSV record 1 (line 1): field 2 is not valid UTF-8"},
        {"quote left open", "\n\"name,url\nx,y",
         "CSV record 1 (line 2): a quoted field is not closed before the end of the file"},
        {"too many columns", std::string(kMaxCsvColumns, ','),
         "CSV record 1 (line 1): has 4097 columns; at most 4096 can be read"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        const auto headers = parse_csv_headers(f.content);
        ASSERT_FALSE(headers);
        EXPECT_EQ(headers.error(), f.expected);
    }
}

}  // namespace csv_reader_test
}  // namespace
}  // namespace corvane::core::import
