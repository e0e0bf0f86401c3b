/*
 * Checks the exact text that Writer produces, byte for byte, for strings, keys, numbers, layouts
 * and secret output. Table-driven cases pair an input with its written form. Many results are also
 * read back through parse, TextReader or json::read, which ties the writer to what the project's
 * own reader accepts. Each case builds a fresh Writer, calls it in document order and ends with
 * take_string or take_secret, which also empties the writer. Expected texts are built
 * independently of the writer, by hand or piece by piece.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"

namespace corvane::common::json {
namespace {
namespace writer_test {

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string text;
        std::string written;
    };
    // The text with a NUL is built with an explicit length of 3, because a construction from the
    // bare literal would stop at the first byte and test an empty string. Slash and 0x7f stand
    // here as bytes that must come out unchanged.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"a/b", "\"a/b\""},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        Writer writer;
        writer.string(c.text);
        EXPECT_EQ(writer.take_string(), c.written);
        // What is written reads back to the same text.
        auto back = parse(c.written);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->get<std::string>(), c.text);
    }
}

// The number of replacements follows from scan_utf8: a fault takes the bytes that still began a
// well-formed character, or one byte if there are none. E2 82 is a good start cut short, so it
// gives one. In ED A0 80 the A0 is above the 9F allowed after ED, so ED is replaced alone, then A0
// and 80 each start nothing: three in all.
TEST(Writer, WritesEachIllFormedPartOfATextAsOneReplacementCharacter) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* name;
        std::string text;
        std::string written;  // without the quotes
    };
    const Case cases[] = {
        {"latin-1 byte", "caf\xe9", "caf" + r},
        {"byte that starts nothing", "\xff", r},
        {"lead at the end", "a\xc3", "a" + r},
        {"truncated three-byte character", "\xe2\x82", r},
        {"truncated before ASCII",
         "\xe2\x82"
         "A",
         r + "A"},
        {"truncated before an escape", "\xf0\x9f\x98\"", r + "\\\""},
        {"overlong form", "\xc0\xaf", r + r},
        {"encoded surrogate", "\xed\xa0\x80", r + r + r},
        {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"valid characters around a fault", "\xc3\xa9\x80\xf0\x9f\x98\x80",
         "\xc3\xa9" + r + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer;
        writer.begin_object();
        // The same text goes in as key and as string, since both must be escaped alike; a key with
        // an ill-formed byte would make the whole object unreadable.
        writer.key(c.text);
        writer.string(c.text);
        writer.end_object();
        const std::string text = writer.take_string();
        EXPECT_EQ(text, "{\"" + c.written + "\":\"" + c.written + "\"}");
        auto back = parse(text);
        // Acceptance is enough here: the replaced bytes are lost, so the value read back cannot
        // equal the input.
        ASSERT_TRUE(back) << back.error().to_string();
    }
}

TEST(Writer, EscapesTheSameAnywhereInALongText) {
    // Long texts are scanned sixteen bytes at a time and written in chunks of 4,096
    // bytes: each special case at every place around a word's and a chunk's edge.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n", "\\n"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xe9", r},
        {"\xe2\x82", r},
        {"\xed\xa0\x80", r + r + r},
    };
    // A chunk ends 4,096 bytes after its start, so a four-byte character at 4,093 has its last
    // byte beyond the edge and must still be copied whole. At 8,191 the case begins on the last
    // byte of the second chunk.
    const std::size_t offsets[] = {0,     1,     5,     7,     8,     9,     15,    16,
                                   4'088, 4'092, 4'093, 4'094, 4'095, 4'096, 4'097, 8'191};
    for (const Case& c : cases) {
        for (const std::size_t before : offsets) {
            // With nothing after it, a cut-off character meets the end of the text; with a tail it
            // meets a 'z' instead. Both must give the same replacement. The tail of 4,100 makes at
            // least one more chunk follow.
            for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{4'100}}) {
                const std::string head(before, 'a');
                const std::string tail(after, 'z');
                Writer writer;
                writer.string(head + c.text + tail);
                ASSERT_EQ(writer.take_string(), "\"" + head + c.written + tail + "\"")
                    << "case " << testing::PrintToString(c.text) << " after " << before
                    << " bytes, " << after << " after it";
            }
        }
    }
    // Many escapes in a row: the worst growth, one control character after another.
    const std::string controls(10'000, '\x01');
    // Each control byte grows to six, so 10,000 bytes become 60,000 characters plus two quotes. A
    // full chunk of 4,096 then fills 24,576 bytes, all of its reserved room except the few spare
    // bytes.
    std::string expected = "\"";
    for (std::size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
    expected += "\"";
    Writer writer;
    writer.string(controls);
    EXPECT_EQ(writer.take_string(), expected);
}

TEST(Writer, TextsDenseWithSpecialBytesWriteAndReadBack) {
    // Runs of quotes, escapes and multi-byte characters at every place around the
    // sixteen-byte blocks the writer and the reader scan; the expected forms are
    // put together piece by piece.
    struct Piece {
        std::string text;
        std::string written;
        // Differs from text just for the ill-formed pieces, which read back as U+FFFD.
        std::string read;  // what the written form reads back to
    };
    const std::string r = "\xef\xbf\xbd";
    // The expected form may be joined piece by piece because no piece starts with a continuation
    // byte: a lone E9 can't be completed by whatever follows it. A new piece such as "\x80" would
    // break this.
    const Piece pieces[] = {
        {"a", "a", "a"},
        {"0123456789abcdef", "0123456789abcdef", "0123456789abcdef"},
        {"\"", "\\\"", "\""},
        {"\\", "\\\\", "\\"},
        {"/", "/", "/"},
        {"\n", "\\n", "\n"},
        {"\x01", "\\u0001", "\x01"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xe9", r, r},
        {"\xff", r, r},
    };
    // A fixed seed repeats the same sequence of random numbers on each run, so a failure can be
    // reproduced.
    std::mt19937 random(20261216);
    // Both bounds of the distribution are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    // Counts pieces, not bytes. Zero gives the empty text, and 80 pieces of at most 16 bytes stay
    // at or below 1,280, so these texts fit in a single chunk.
    std::uniform_int_distribution<std::size_t> length(0, 80);
    for (int round = 0; round < 3'000; ++round) {
        std::string text;
        std::string written = "\"";
        std::string read;
        const std::size_t count = length(random);
        for (std::size_t i = 0; i < count; ++i) {
            const Piece& piece = pieces[pick(random)];
            text += piece.text;
            written += piece.written;
            read += piece.read;
        }
        written += "\"";
        Writer writer;
        writer.string(text);
        const std::string out = writer.take_string();
        ASSERT_EQ(out, written) << "text " << testing::PrintToString(text);
        TextReader reader(out);
        std::string back;
        ASSERT_TRUE(reader.read_string(back)) << "written " << testing::PrintToString(out);
        ASSERT_EQ(back, read) << "written " << testing::PrintToString(out);
    }
}

// The shortest digits of 1.0 are just "1", which would read back as an integer, so the writer adds
// ".0" when there is neither a point nor an exponent. 1e+300 has an exponent and stays as it is.
TEST(Writer, WritesDoublesInTheShortestFormThatReadsBackAsADouble) {
    struct Case {
        double value;
        const char* written;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        Writer writer;
        writer.floating(c.value);
        const std::string text = writer.take_string();
        EXPECT_EQ(text, c.written);
        // Infinity and NaN have no JSON form and were written as null, so there is no number to
        // compare.
        if (std::isfinite(c.value)) {
            auto back = parse(text);
            ASSERT_TRUE(back);
            EXPECT_TRUE(back->is_number_float());
            // Exact equality is meant: the shortest form must identify the very same double, so no
            // tolerance is allowed.
            EXPECT_EQ(back->get<double>(), c.value);
        }
    }
}

TEST(Writer, CompactAndPrettyLayouts) {
    const Value value = parse(R"({"b":[1,2],"a":{},"c":[],"d":{"x":null}})").value();
    EXPECT_EQ(dump(value), R"({"a":{},"b":[1,2],"c":[],"d":{"x":null}})");

    // Each open level indents by two spaces. An empty object or array closes on the same line,
    // because the line break before a closing bracket is written when the level has had an
    // element.
    Writer pretty(Writer::Style::Pretty);
    pretty.value(value);
    EXPECT_EQ(pretty.take_string(),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": [],\n  \"d\": {\n    "
              "\"x\": null\n  }\n}");
}

// Times and ids are copied in without an escaping pass; the text must stay exact
// however often the buffer grows under them.
TEST(Writer, TimesAndIdsWriteExactlyAsTheBufferGrows) {
    std::vector<Timestamp> times;
    std::vector<Uuid> ids;
    std::string expected_times = "[";
    std::string expected_ids = "[";
    for (std::uint32_t i = 0; i < 500; ++i) {
        // Whole seconds, milliseconds, microseconds and nanoseconds in turn.
        const std::uint32_t nanos[] = {0, i * 1'000'000, i * 1'000 + 1'000, i + 1};
        // The index i % 4 picks the precision, so neighbouring elements differ in length. The
        // largest fraction used is 497 milliseconds, which keeps nanos below one second.
        times.push_back({.seconds = 1'700'000'000 + i * 86'399, .nanos = nanos[i % 4]});
        // Ids are new on each run, so the expected text is taken from the id just stored.
        ids.push_back(Uuid::new_v4());
        if (i > 0) {
            expected_times += ',';
            expected_ids += ',';
        }
        expected_times += '"' + format_rfc3339_z(times.back()) + '"';
        expected_ids += '"' + ids.back().to_string() + '"';
    }
    EXPECT_EQ(write(times), expected_times + "]");
    EXPECT_EQ(write(ids), expected_ids + "]");
    const auto read = json::read<std::vector<Timestamp>>(write(times));
    ASSERT_TRUE(read) << read.error().message;
    // Comparing whole timestamps shows that the fractions survive the round trip down to single
    // nanoseconds.
    EXPECT_EQ(*read, times);
}

TEST(Writer, SecretOutputHoldsTheText) {
    Writer writer;
    writer.begin_array();
    writer.string("pw");
    writer.integer(-3);
    // The largest 64-bit unsigned value, which does not fit integer() and shows that no sign slips
    // in.
    writer.unsigned_integer(18446744073709551615ull);
    writer.boolean(true);
    writer.null();
    writer.end_array();
    EXPECT_EQ(writer.take_secret().view(), R"(["pw",-3,18446744073709551615,true,null])");
}

}  // namespace writer_test
}  // namespace
}  // namespace corvane::common::json
