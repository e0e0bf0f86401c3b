/*
 * Checks password and passphrase generation, strength rating, the word table and one-time codes
 * against fixed expectations. Generator output is random, so those tests repeat a call many times
 * and check properties of each result: its length, the characters it may hold and the classes it
 * must hold. The word table is pinned by shape and digest, and its strict order is what lets the
 * passphrase test look words up by binary search. Strength and one-time codes depend only on their
 * input, with time passed in from a clock the test sets, so one call per input is enough.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "core/password/generator.hpp"
#include "core/password/one_time_code.hpp"
#include "core/password/strength.hpp"
#include "core/password/word_list.hpp"
#include "crypto/hash.hpp"

namespace corvane::core::password {
namespace {
namespace password_test {

// True for an empty text, since all_of finds nothing to reject. The zero-length password case
// depends on that.
bool only_from(std::string_view text, std::string_view chars) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return chars.find(c) != std::string_view::npos; });
}

// False for an empty text, the opposite of only_from, so a check that a class is present cannot
// pass on an empty password.
bool any_from(std::string_view text, std::string_view chars) {
    return std::any_of(text.begin(), text.end(),
                       [&](char c) { return chars.find(c) != std::string_view::npos; });
}

// Parts are copied into strings, so the result stays valid after the text is gone; one caller
// passes the view of a temporary phrase.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final part, which no separator
    // closes, is still added; the size test comes first so that text[i] is not read there. "a--b"
    // gives "a", "" and "b", and an empty text gives one empty part, not none.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

TEST(WordList, IsTheFixedTable) {
    ASSERT_EQ(kWords.size(), 1295u);
    // Indexed by word length, so slots 0 to 2 stay at zero. The size assertion in the loop has to
    // come before the increment, as a six-letter word would write past the end.
    std::array<int, 6> by_length{};
    for (auto word : kWords) {
        ASSERT_TRUE(word.size() >= 3 && word.size() <= 5) << word;
        ASSERT_TRUE(only_from(word, kLowercase)) << word;
        ++by_length[word.size()];
    }
    // The three counts add up to the table size: 82 + 432 + 781 = 1295.
    EXPECT_EQ(by_length[3], 82);
    EXPECT_EQ(by_length[4], 432);
    EXPECT_EQ(by_length[5], 781);
    // The predicate matches neighbours that are not strictly ascending, so one pass catches both a
    // duplicate (a == b) and a misplaced word (a > b).
    EXPECT_TRUE(std::adjacent_find(kWords.begin(), kWords.end(),
                                   [](auto a, auto b) { return a >= b; }) == kWords.end())
        << "words must be unique and in order";
    EXPECT_EQ(kWords.front(), "acid");
    EXPECT_EQ(kWords[5], "affix");
    EXPECT_EQ(kWords.back(), "zoom");

    // The digest covers the words joined by single newlines, with none after the last, so a
    // changed, moved, added or dropped word alters it. An intended edit of the table needs a new
    // digest here, and new counts where they shift.
    crypto::Sha256 digest;
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (i > 0)
            digest.update(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\n"), 1));
        digest.update({reinterpret_cast<const std::uint8_t*>(kWords[i].data()), kWords[i].size()});
    }
    EXPECT_EQ(common::hex_encode(digest.finish()),
              "d2ee5adec14a5e9a63ab145e169bbb052091c4d8b5fae9d36a55099f76cf3072");
}

TEST(GeneratePassword, LengthAndPoolPerOptions) {
    struct Case {
        PasswordGenOptions options;
        std::string_view allowed;
    };
    const Case cases[] = {
        {{.length = 8, .digits = true, .exclude_ambiguous = true}, "23456789"},
        {{.length = 128, .uppercase = true, .exclude_ambiguous = true}, "ABCDEFGHJKLMNPQRSTUVWXYZ"},
        {{.length = 20, .symbols = true}, kSymbols},
        {{.length = 30, .lowercase = true, .digits = true}, "abcdefghijklmnopqrstuvwxyz0123456789"},
        // No class chosen: lower-case letters and digits, no class enforced.
        {{.length = 40}, "abcdefghijklmnopqrstuvwxyz0123456789"},
        {{.length = 40, .exclude_ambiguous = true}, "abcdefghijkmnopqrstuvwxyz23456789"},
        {{.length = 0, .uppercase = true}, ""},
    };
    for (const auto& c : cases) {
        // A single draw could miss a stray character by luck, so each case is drawn 50 times.
        for (int round = 0; round < 50; ++round) {
            auto password = generate_password(c.options);
            ASSERT_EQ(password.size(), c.options.length);
            ASSERT_TRUE(only_from(password.view(), c.allowed)) << password.view();
        }
    }
}

TEST(GeneratePassword, EveryChosenClassIsPresentAndPositionsAreShuffled) {
    const PasswordGenOptions options{.length = 8,
                                     .uppercase = true,
                                     .lowercase = true,
                                     .digits = true,
                                     .symbols = true,
                                     .exclude_ambiguous = true};
    std::array<std::set<char>, 4> seen_at_start;
    // Eight characters with at least one from each class give a class at least a 1 in 8 chance at
    // a given position under an even shuffle. The odds of it staying away for all 20000 rounds are
    // at most (7/8)^20000, so a failure points at the generator and not at bad luck.
    for (int round = 0; round < 20000; ++round) {
        auto password = generate_password(options);
        const auto text = password.view();
        ASSERT_EQ(text.size(), 8u);
        ASSERT_TRUE(any_from(text, kUppercase) && any_from(text, kLowercase) &&
                    any_from(text, kDigits) && any_from(text, kSymbols))
            << text;
        ASSERT_FALSE(any_from(text, kAmbiguous)) << text;
        for (std::size_t i = 0; i < 4; ++i) seen_at_start[i].insert(text[i]);
    }
    // Were the placed characters left where they were written, position 0 would hold
    // only upper-case letters far more often; after the shuffle every position sees
    // every class.
    for (const auto& chars : seen_at_start) {
        std::string all(chars.begin(), chars.end());
        EXPECT_TRUE(any_from(all, kUppercase) && any_from(all, kLowercase) &&
                    any_from(all, kDigits) && any_from(all, kSymbols));
    }
}

TEST(GeneratePassword, ShortPasswordEnforcesOnlyTheClassesThatFit) {
    // Three classes are asked for but only two characters fit. Upper and lower case must both
    // appear, which leaves no place for a digit, so this also fixes which classes win when the
    // length is too short.
    const PasswordGenOptions options{
        .length = 2, .uppercase = true, .lowercase = true, .digits = true};
    for (int round = 0; round < 2000; ++round) {
        auto password = generate_password(options);
        ASSERT_TRUE(any_from(password.view(), kUppercase) && any_from(password.view(), kLowercase))
            << password.view();
    }
}

TEST(GeneratePassphrase, ShapeFollowsOptions) {
    for (std::size_t words = 0; words <= 10; ++words) {
        for (bool capitalize : {false, true}) {
            for (bool number : {false, true}) {
                const PassphraseGenOptions options{.separator = "-",
                                                   .words = words,
                                                   .capitalize = capitalize,
                                                   .include_number = number};
                auto phrase = generate_passphrase(options);
                // Zero words give an empty phrase even when a number is asked for. The remaining
                // checks are skipped because split would return one empty part here, not none.
                if (words == 0) {
                    EXPECT_TRUE(phrase.empty());
                    continue;
                }
                auto parts = split(phrase.view(), '-');
                // The number is a part of its own and not glued to a word: three words with a
                // number split into 4 parts. The count holds because table words are lower-case
                // letters only and cannot contain the separator.
                ASSERT_EQ(parts.size(), words + (number ? 1 : 0)) << phrase.view();
                std::size_t numbers = 0;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    const auto& part = parts[i];
                    if (only_from(part, kDigits)) {
                        ++numbers;
                        EXPECT_NE(i, 0u) << "the number never comes first";
                        // At most three digits and no leading zero: "0", "7" and "999" pass, "07"
                        // and "1000" do not.
                        EXPECT_TRUE(part.size() <= 3 && (part == "0" || part[0] != '0')) << part;
                        continue;
                    }
                    std::string word = part;
                    if (capitalize) {
                        ASSERT_TRUE(word[0] >= 'A' && word[0] <= 'Z') << word;
                        // Undo the capital before the lookup, since the table is all lower case:
                        // "Acid" becomes "acid". Only the first letter is changed, so a capital
                        // further on makes the search fail.
                        word[0] = static_cast<char>(word[0] - 'A' + 'a');
                    }
                    EXPECT_TRUE(std::binary_search(kWords.begin(), kWords.end(), word)) << part;
                }
                EXPECT_EQ(numbers, number ? 1u : 0u);
            }
        }
    }
}

TEST(GeneratePassphrase, NumberCanComeLastAndSeparatorIsKept) {
    bool last = false;
    // Index 3 is the last of the four parts. The loop stops at the first draw that puts the number
    // there, and 2000 draws without one fail the test.
    for (int round = 0; round < 2000 && !last; ++round) {
        auto parts = split(
            generate_passphrase({.separator = ".", .words = 3, .include_number = true}).view(),
            '.');
        ASSERT_EQ(parts.size(), 4u);
        last = only_from(parts[3], kDigits);
    }
    EXPECT_TRUE(last);
    auto spaced = generate_passphrase({.separator = " ", .words = 4});
    EXPECT_EQ(split(spaced.view(), ' ').size(), 4u);
}

TEST(Strength, CrackTimeTextAtEachThreshold) {
    struct Case {
        std::uint64_t seconds;
        std::string_view text;
    };
    // A month counts as 31 days (2678400 seconds) and a year as 12 such months (32140800), so
    // "centuries" begins at 100 of those years, 3214080000. Values are cut, not rounded: 119
    // seconds is still "1 minute" and 86399 is "23 hours". The largest 64-bit value must not wrap
    // round to a short time.
    const Case cases[] = {
        {0, "less than a second"}, {1, "1 second"},           {59, "59 seconds"},
        {60, "1 minute"},          {119, "1 minute"},         {120, "2 minutes"},
        {3599, "59 minutes"},      {3600, "1 hour"},          {86399, "23 hours"},
        {86400, "1 day"},          {2678399, "30 days"},      {2678400, "1 month"},
        {32140799, "11 months"},   {32140800, "1 year"},      {3214079999, "99 years"},
        {3214080000, "centuries"}, {UINT64_MAX, "centuries"},
    };
    for (const auto& c : cases) EXPECT_EQ(crack_time_text(c.seconds), c.text) << c.seconds;
}

TEST(Strength, ScoreBands) {
    EXPECT_EQ(score_for_guesses(1), 0);
    EXPECT_EQ(score_for_guesses(1005), 1);
    // The edge sits five above the power of ten: 1e6 + 4 still scores 1, 1e6 + 5 scores 2. A
    // double holds both exactly, so the difference of one guess is not lost to rounding.
    EXPECT_EQ(score_for_guesses(1e6 + 4), 1);
    EXPECT_EQ(score_for_guesses(1e6 + 5), 2);
    EXPECT_EQ(score_for_guesses(1e8 + 5), 3);
    EXPECT_EQ(score_for_guesses(1e10 + 5), 4);
}

TEST(Strength, ClearCutPasswords) {
    // These get an upper limit and not an exact score, so the rating may move between 0 and 1. The
    // empty string must be rated like the others.
    for (std::string_view weak : {"password", "123456", "qwerty", "aaaaaaaa", ""}) {
        EXPECT_LE(evaluate_strength(weak).score, 1) << weak;
    }
    EXPECT_EQ(evaluate_strength("").crack_time, "less than a second");
    for (std::string_view strong :
         {"uX7#qL9!vR2$wK4@zT8&", "correct-horse-battery-staple-orbit-91"}) {
        auto strength = evaluate_strength(strong);
        EXPECT_EQ(strength.score, 4) << strong;
        EXPECT_EQ(strength.crack_time, "centuries") << strong;
    }
}

TEST(Strength, EmbeddedNulIsRatedOnTheWholeText) {
    // The length is given because the literal holds a NUL, and building the string from the
    // pointer alone would stop after "a". The 22 bytes are "a", the NUL and 20 more characters; a
    // rating that stopped at the NUL would return the 0 that "a" gets.
    const std::string with_nul("a\0uX7#qL9!vR2$wK4@zT8&", 22);
    EXPECT_EQ(evaluate_strength("a").score, 0);
    EXPECT_EQ(evaluate_strength(with_nul).score, 4);
}

// The code by the clock: RFC 6238's SHA-1 vector, the default six digits, and the URIs
// that give no code at all.
TEST(OneTimeCode, CurrentCodeAndSecondsLeftByTheClock) {
    // Second 59 lies in step 1 of the 30-second periods (59 / 30 = 1), and the code depends on
    // that step number, not on the exact second.
    auto clock = std::make_shared<common::FakeClock>(common::Timestamp{59, 0});
    const auto eight = current_totp_code(
        "otpauth://totp/Corvane:ada@example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
        "&algorithm=SHA1&digits=8&period=30&issuer=Corvane",
        clock->now());
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->view(), "94287082");
    clock->set({1'111'111'109, 0});
    const auto six =
        current_totp_code("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", clock->now());
    ASSERT_TRUE(six);
    // The leading zero must survive, so the code is compared as text and not as a number.
    EXPECT_EQ(six->view(), "081804");
    for (const char* uri :
         {"", "not a uri", "otpauth://hotp/x?secret=GEZDGNBV&counter=1",
          "https://example.com/?secret=GEZDGNBV", "otpauth://totp/x?issuer=Example"})
        EXPECT_FALSE(current_totp_code(uri, clock->now())) << uri;

    clock->set({1'700'000'000, 0});  // 20 seconds into a 30-second period
    EXPECT_EQ(totp_seconds_remaining(30, clock->now()), 10U);
    // The remainder by 60 is 20 as well, which leaves 40. A 1-second period has just begun at a
    // whole second, so all of it is left: 1, not 0. A period of zero has no remainder to take and
    // must yield 0.
    EXPECT_EQ(totp_seconds_remaining(60, clock->now()), 40U);
    EXPECT_EQ(totp_seconds_remaining(1, clock->now()), 1U);
    EXPECT_EQ(totp_seconds_remaining(0, clock->now()), 0U);
}

}  // namespace password_test
}  // namespace
}  // namespace corvane::core::password
