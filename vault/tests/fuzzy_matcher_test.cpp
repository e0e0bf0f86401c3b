#include "vault/fuzzy_matcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace corvane::vault {
namespace {
namespace fuzzy_matcher_test {

std::optional<std::uint16_t> score(std::string_view query, std::string_view text) {
    FuzzyMatcher matcher(query);
    return matcher.score(text);
}

TEST(FuzzyMatcherTest, MatchesCharactersInOrderUnderSmartCaseAndNormalisation) {
    struct Case {
        std::string query;
        std::string text;
        bool matches;
    } cases[] = {
        {"gml", "Google Mail", true},
        {"lmg", "Google Mail", false},
        {"card", "Visa   Credit Card", true},
        {"Card", "Visa   Credit Card", true},
        {"Card", "visa   credit card", false},
        {"CARD", "Visa   Credit Card", false},
        {"g m", "Google Mail", true},  // the space is matched like a letter
        {"gm ", "Google Mail", false},
        {"^go", "Google", false},  // no character is special
        {"cafe", "Café Noir", true},
        {"CAFE", "CAFÉ", true},   // case-sensitive, still normalised
        {"café", "Cafe", false},  // an accented query matches only accents
        {"café", "Café", true},
        {"Café", "café", false},
        {"zurich", "ZÜRICH", true},
        {"ø", "Søren", true},
        {"o", "Søren", false},  // ø has no plain letter
        {"münchen", "München", true},
        {"σοφ", "ΣΟΦΙΑ", true},
        {"日本", "日本語のサイト", true},
        {"x", "", false},
        {"ab", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(score(c.query, c.text).has_value(), c.matches) << c.query << " in " << c.text;
    }
}

TEST(FuzzyMatcherTest, RanksWholeWordsThenWordPrefixesThenScatteredLetters) {
    // Ordered from best to worst; equal neighbours must score equally.
    struct Case {
        std::string text;
        bool ties_with_previous;
    } ranking[] = {
        {"mail   Secure Note", false},                // the whole word
        {"mailbox   Secure Note", false},             // prefix of the text
        {"my mailbox   Secure Note", true},           // a later word: no extra for the start
        {"x  https://mailbox.example Login", false},  // a word after a delimiter
        {"MyMailbox   Login", false},                 // a case change inside a word
        {"mxaxixl   Login", false},                   // scattered letters
        {"m-a-i-l   Login", true},                    // punctuation is no word boundary
        {"mxxxaxxxixxxl   Login", false},             // scattered further apart
    };
    std::optional<std::uint16_t> previous;
    for (const auto& c : ranking) {
        const auto current = score("mail", c.text);
        ASSERT_TRUE(current) << c.text;
        if (previous) {
            if (c.ties_with_previous) {
                EXPECT_EQ(*current, *previous) << c.text;
            } else {
                EXPECT_LT(*current, *previous) << c.text;
            }
        }
        previous = current;
    }
}

TEST(FuzzyMatcherTest, PicksTheBestPlacementAndNamesItsBonuses) {
    using M = FuzzyMatcher;
    // "git" matched at the start of a word after white space, not in "digit".
    const int word_start =
        3 * M::kMatch + M::kBoundaryWhite * M::kFirstCharMultiplier + 2 * M::kBoundaryWhite;
    EXPECT_EQ(score("git", "digit github"), word_start);
    EXPECT_EQ(score("git", "git"), word_start + M::kWordEnd);
    const int after_delimiter =
        3 * M::kMatch + M::kBoundaryDelimiter * M::kFirstCharMultiplier + 2 * M::kBoundaryDelimiter;
    EXPECT_EQ(score("git", "x|github"), after_delimiter);
    for (const char* delimiter : {"/", ",", ":", ";", "|"}) {
        EXPECT_EQ(score("git", std::string("x") + delimiter + "github"), after_delimiter)
            << delimiter;
    }
    EXPECT_LT(score("git", "x.github"), after_delimiter);
    // Gaps: a then b with three characters skipped between them.
    EXPECT_EQ(score("ab", "axxxb"), 2 * M::kMatch + M::kBoundaryWhite * M::kFirstCharMultiplier -
                                        (M::kGapStart + 2 * M::kGapExtension));
}

// ASCII texts take a faster path than texts with other characters; both must
// score alike. A leading "~ " or "日 " changes nothing else about the text.
TEST(FuzzyMatcherTest, AsciiAndUnicodeTextsScoreAlike) {
    const std::string texts[] = {"digit github", "Google Mail   Login", "x|github", "MyMailbox",
                                 "a.b.c abc",    "mail   Secure Note",  "aaaa aaab"};
    const std::string queries[] = {"g",    "m",  "a",   "b", "git", "mail",
                                   "Mail", "ab", "aab", " ", "gm l"};
    for (const auto& text : texts) {
        for (const auto& query : queries) {
            EXPECT_EQ(score(query, "~ " + text), score(query, "\u65e5 " + text))
                << query << " in " << text;
        }
    }
}

TEST(FuzzyMatcherTest, ScoresStayWithinRangeAndRepeat) {
    const std::string long_text(5000, 'a');
    EXPECT_EQ(score(long_text, long_text), 65535);
    EXPECT_EQ(score("ab", "a" + std::string(500, 'x') + "b"), 0);  // a match, however poor
    FuzzyMatcher matcher("note");
    const auto first = matcher.score("Notes and more notes   Secure Note");
    EXPECT_EQ(matcher.score("unrelated"), std::nullopt);
    EXPECT_EQ(matcher.score("Notes and more notes   Secure Note"), first);
    EXPECT_EQ(score("x", "bad \xFF bytes x"),
              FuzzyMatcher::kMatch + 2 * FuzzyMatcher::kBoundaryWhite);
}

// Between min and max characters drawn from the alphabet.
std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t min,
                        std::size_t max) {
    std::string text;
    const std::size_t length = min + random() % (max - min + 1);
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
}

// The ASCII path (eight bytes at a time) and the general path must agree on any
// text: random texts and queries over an alphabet of letters of both cases,
// digits, white space and delimiters.
TEST(FuzzyMatcherTest, AsciiPathAgreesWithTheGeneralPathOnRandomTexts) {
    const std::string_view alphabet = "aAbBcCgGiItTmM01 /:|-_.";
    std::mt19937 random(11);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = random_text(random, alphabet, 0, 69);
        const std::string query = random_text(random, alphabet.substr(0, 12), 1, 4);
        FuzzyMatcher matcher(query);
        const auto ascii = matcher.score("~ " + text);
        EXPECT_EQ(ascii, matcher.score("\u65e5 " + text)) << query << " in " << text;
        const std::string padded = "~ " + text;
        const TextFilter filter = text_filter(padded);
        EXPECT_TRUE(filter.ascii);
        // The filter never turns away a text that matches.
        if (ascii) {
            EXPECT_TRUE(matcher.may_match(filter)) << query << " in " << text;
        }
        EXPECT_EQ(matcher.score(padded, filter), ascii) << query << " in " << text;
    }
}

// A search passes over a text whose best possible score cannot rank it among the
// results, so no placement may ever score above that bound: queries here hold
// white space, delimiters and other non-word characters, which let a run earn
// its word-end bonus more than once.
TEST(FuzzyMatcherTest, NoTextScoresAboveItsFiltersBestPossible) {
    const std::string_view alphabet = "aAbBmMiI01 /:|-_.";
    std::mt19937 random(23);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(random, alphabet, 0, 39);
        const std::string query = random_text(random, alphabet, 1, 6);
        FuzzyMatcher matcher(query);
        const TextFilter filter = text_filter(text);
        if (const auto score = matcher.score(text, filter)) {
            EXPECT_LE(*score, matcher.best_possible(filter)) << query << " in " << text;
        }
    }
    // A text outside ASCII says nothing of its word starts.
    FuzzyMatcher mail("mail");
    EXPECT_EQ(mail.best_possible(text_filter("caf\u00e9 mail")),
              mail.best_possible(text_filter("mail")));
    EXPECT_LT(mail.best_possible(text_filter("user@mail.example")),
              mail.best_possible(text_filter("Work Mail")));
}

TEST(FuzzyMatcherTest, FilterKeepsEveryTextThatCanMatch) {
    struct Case {
        std::string query;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"git", "GitHub"},
        {"Git", "GitHub"},
        {"cafe", "Caf\u00e9"},
        {"\u00e9", "caf\u00e9"},
        {"k", "\u212a"},
        {" ", "a b"},
        {"~", "~"},
        {"\x7f", "a\x7f"},
    };
    for (const auto& c : cases) {
        FuzzyMatcher matcher(c.query);
        const TextFilter filter = text_filter(c.text);
        ASSERT_TRUE(matcher.score(c.text)) << c.query << " in " << c.text;
        EXPECT_TRUE(matcher.may_match(filter)) << c.query << " in " << c.text;
        EXPECT_EQ(matcher.score(c.text, filter), matcher.score(c.text));
    }
    FuzzyMatcher zz("zz");
    EXPECT_FALSE(zz.may_match(text_filter("GitHub Login")));
    FuzzyMatcher accented("\u00e9");
    EXPECT_FALSE(accented.may_match(text_filter("cafe")));  // an ASCII text cannot match
}

}  // namespace fuzzy_matcher_test
}  // namespace
}  // namespace corvane::vault
