// The one UTF-8 rule and its replacement of ill-formed parts.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::common {
namespace {
namespace utf8_test {

// Each maximal ill-formed part becomes one U+FFFD. E2 82 before "A" is the good start of a longer
// sequence and counts as one part, while in E0 80 AF the 80 may not follow E0, so every byte is
// replaced by itself.
TEST(Utf8, ValidatesDecodesAndReplacesEachMaximalIllFormedPart) {
    const std::string r(kReplacementUtf8);
    // The text "\xe2\x82" is split from "A" because a hex escape takes in every hex digit that
    // follows it, and A is one.
    const struct {
        const char* name;
        std::string text;
        std::u32string decoded;
        std::string sanitized;
    } cases[] = {
        {"empty", "", U"", ""},
        {"one of each length", "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", U"a\u00e9\u4e2d\U0001F600",
         "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"largest scalar value", "\xf4\x8f\xbf\xbf", U"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {"latin-1 byte", "caf\xe9", U"caf\uFFFD", "caf" + r},
        {"byte that starts nothing", "\xff", U"\uFFFD", r},
        {"lone continuation byte", "\x80", U"\uFFFD", r},
        {"lead at the end", "a\xc3", U"a\uFFFD", "a" + r},
        {"truncated before ASCII",
         "\xe2\x82"
         "A",
         U"\uFFFDA", r + "A"},
        {"overlong form", "\xc0\xaf", U"\uFFFD\uFFFD", r + r},
        {"overlong three-byte form", "\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD", r + r + r},
        {"encoded surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", r + r + r},
        {"above U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", r + r + r + r},
        {"fault after a good start",
         "\xf0\x9f\x98"
         "\xc3\xa9",
         U"\uFFFD\u00e9", r + "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text is valid exactly when sanitizing leaves it unchanged, so the table needs no
        // separate column.
        EXPECT_EQ(is_valid_utf8(c.text), c.sanitized == c.text);
        std::u32string decoded;
        // The loop has no step of its own: next_code_point must move pos forward on every call,
        // even over a bad byte, or this would not end.
        for (std::size_t pos = 0; pos < c.text.size();)
            decoded.push_back(next_code_point(c.text, pos));
        EXPECT_EQ(decoded, c.decoded);
        EXPECT_EQ(sanitize_utf8(c.text), c.sanitized);
        std::string encoded;
        for (const char32_t cp : decoded) append_utf8(encoded, cp);
        EXPECT_EQ(encoded, c.sanitized);
    }
}

}  // namespace utf8_test
}  // namespace
}  // namespace corvane::common
