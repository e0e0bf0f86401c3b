#include "vault/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::vault {
namespace {
namespace unicode_text_test {

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n a b \r\f\v", "a b"},
        {"\u00A0\u2003x\u3000", "x"},        // no-break, em and ideographic spaces
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {"\u0085x\u2028", "x"},              // next line, line separator
        {"é", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeTextTest, LowerCasesWithTheFullMapping) {
    EXPECT_EQ(to_lower_full("UserName"), "username");
    EXPECT_EQ(to_lower_full("ÉCOLE ΣΟΦΙΑ"), "école σοφια");
    EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // capital I with dot grows to two
    EXPECT_EQ(to_lower_full("\u212A"), "k");        // Kelvin sign
}

TEST(UnicodeTextTest, UpperCasesWithTheFullMappingAndTellsUpperCaseLetters) {
    EXPECT_EQ(to_upper_full("login"), "LOGIN");
    EXPECT_EQ(to_upper_full("école"), "ÉCOLE");
    EXPECT_EQ(to_upper_full("ß"), "SS");  // one character becomes two
    EXPECT_TRUE(is_uppercase(U'E'));
    EXPECT_TRUE(is_uppercase(U'Σ'));
    EXPECT_TRUE(is_uppercase(U'\u2160'));  // Roman numeral one: Uppercase, though not Lu
    EXPECT_FALSE(is_uppercase(U'e'));
    EXPECT_FALSE(is_uppercase(U'_'));
    EXPECT_FALSE(is_uppercase(U'中'));
}

TEST(UnicodeTextTest, CountsCharactersAndRepairsBadBytes) {
    EXPECT_EQ(count_code_points("１２３４"), 4u);
    EXPECT_EQ(count_code_points("a\xFF"
                                "b"),
              3u);
    EXPECT_TRUE(is_valid_utf8("añ€😀"));
    EXPECT_FALSE(is_valid_utf8("a\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_EQ(sanitize_utf8("a\xC3"), "a\uFFFD");
}

}  // namespace unicode_text_test
}  // namespace
}  // namespace corvane::vault
