// The strict reader, exercised through parsing into a generic value.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::common::json {
namespace {
namespace reader_test {

struct SyntaxCase {
    const char* name;
    std::string text;
    std::string error;  // full text with position; empty when the text is valid
};

// Puts the openers first and the closers after them, so nested(2, "[", "]") gives "[[]]". Index
// levels is therefore the innermost spot, where the mixed depth case inserts its "{}".
std::string nested(std::size_t levels, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

// Runs each text through both parse and parse_secret and holds them to one expected error,
// position included. A change to the wording or to the counting of columns has to reach both
// paths.
TEST(Reader, AcceptsStrictJsonAndRejectsEverythingElseWithPosition) {
    const SyntaxCase cases[] = {
        {"object", R"({"a":[1,-2,3.5e2,true,false,null,"x"]})", ""},
        {"white space around", " \t\r\n{} \n\t\r ", ""},
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"only spaces", "   ", "EOF while parsing a value at line 1 column 3"},
        {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
        {"two values", "1 2", "trailing characters at line 1 column 3"},
        {"form feed is not white space", "{}\f", "trailing characters at line 1 column 3"},
        {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"comment", "[1 /* no */]", "expected `,` or `]` at line 1 column 4"},
        {"single quotes", "{'a':1}", "key must be a string at line 1 column 2"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"unclosed array", "[1,2", "EOF while parsing a list at line 1 column 4"},
        {"unclosed object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"bad literal", "[tru]", "expected ident at line 1 column 5"},
        {"capital literal", "True", "expected value at line 1 column 1"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"bare minus", "-", "EOF while parsing a value at line 1 column 1"},
        {"fraction without digits", "1.", "EOF while parsing a value at line 1 column 2"},
        {"exponent without digits", "1e+]", "invalid number at line 1 column 4"},
        {"plus sign", "+1", "expected value at line 1 column 1"},
        {"nan", "NaN", "expected value at line 1 column 1"},
        {"huge number", "1e400", "number out of range at line 1 column 5"},
        {"raw tab in string", "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"raw newline in string", "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"bad hex escape", R"("\u12G4")", "invalid escape at line 1 column 6"},
        {"lone leading surrogate", R"("\ud800")",
         "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate before plain escape", R"("\ud800\n")",
         "lone leading surrogate in hex escape at line 1 column 9"},
        {"two leading surrogates", R"("\ud800\ud800")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"lone trailing surrogate", R"("\udc00")",
         "lone trailing surrogate in hex escape at line 1 column 7"},
        {"surrogate pair", R"("\ud83d\ude00")", ""},
        {"invalid utf-8 byte", "\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"overlong utf-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        {"utf-8 surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
        {"truncated utf-8", "\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
        {"valid multi-byte", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", ""},
        {"invalid utf-8 outside strings", "\xc3\xa9", "expected value at line 1 column 1"},
        {"second line", "{\n  \"a\": ]\n}", "expected value at line 2 column 8"},
        {"depth 127", nested(127, "[", "]"), ""},
        {"depth 128", nested(128, "[", "]"), "recursion limit exceeded at line 1 column 128"},
        {"depth 128 mixed", nested(127, "[", "]").insert(127, "{}"),
         "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse(c.text);
        // The wiping tree is read by the same rules, to the same content.
        auto secret = parse_secret(c.text);
        // The empty error string is what marks a text as valid, so a new failing case needs its
        // full message or it will be tested as one that must parse.
        if (c.error.empty()) {
            ASSERT_TRUE(value.has_value()) << value.error().to_string();
            ASSERT_TRUE(secret.has_value()) << secret.error().to_string();
            // The trees are compared in both directions and then as text, so a conversion that
            // lost or changed content in one direction would show even if the other one were
            // right.
            EXPECT_EQ(*secret, to_secret(*value));
            EXPECT_EQ(to_plain(*secret), *value);
            EXPECT_EQ(write_secret(*secret).view(), dump(*value));
        } else {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error().to_string(), c.error);
            ASSERT_FALSE(secret.has_value());
            EXPECT_EQ(secret.error().to_string(), c.error);
        }
    }
}

TEST(Reader, DecodesEscapesToUtf8) {
    auto value = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ((*value)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*value)[1], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Built with an explicit length, because a plain "\0" literal would be taken as a C string and
    // end up empty.
    EXPECT_EQ((*value)[2], std::string(1, '\0'));
}

// The later "b" replaces the first one, so 3 survives and not 1. The output order follows byte
// values: Z is 0x5A, a is 0x61, b is 0x62, and the first byte of the accented letter is 0xC3.
TEST(Reader, KeepsTheLastOfRepeatedKeysAndOrdersKeysByBytes) {
    auto value = parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["b"], 3);
    EXPECT_EQ(dump(*value), "{\"Z\":5,\"a\":2,\"b\":3,\"\xc3\xa9\":4}");
}

TEST(Reader, KeepsIntegersThatFit64BitsAndOtherNumbersAsDoubles) {
    struct Case {
        const char* text;
        Value::value_t type;
        const char* written;
    };
    // The integer rows sit on the edges of the 64-bit types. 18446744073709551615 is the largest
    // unsigned value, and one more becomes a double. One below the smallest signed value also
    // becomes a double, which rounds back to -9223372036854775808 and differs in text only by its
    // ".0". A number too small for a double, such as 1e-400, reads as zero, whereas 1e400 is
    // refused in the syntax cases.
    const Case cases[] = {
        {"0", Value::value_t::number_unsigned, "0"},
        {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
        {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Value::value_t::number_float, "18446744073709551616.0"},
        {"-9223372036854775809", Value::value_t::number_float, "-9223372036854775808.0"},
        {"1.0", Value::value_t::number_float, "1.0"},
        {"0.1", Value::value_t::number_float, "0.1"},
        {"1E2", Value::value_t::number_float, "100.0"},
        {"-0.0", Value::value_t::number_float, "-0.0"},
        {"1e-400", Value::value_t::number_float, "0.0"},
        {"123456789.125", Value::value_t::number_float, "123456789.125"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = parse(std::string_view(c.text));
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(value->type(), c.type);
        // Whole doubles are written with ".0", so 1E2 comes out as 100.0 and reads back as a
        // floating-point number instead of an integer.
        EXPECT_EQ(dump(*value), c.written);
        auto secret = parse_secret(c.text);
        ASSERT_TRUE(secret);
        EXPECT_EQ(static_cast<int>(secret->type()), static_cast<int>(c.type));
        EXPECT_EQ(write_secret(*secret).view(), c.written);
    }
}

}  // namespace reader_test
}  // namespace
}  // namespace corvane::common::json
