/*
 * Sends JSON requests through the command harness for generating a password, generating a
 * passphrase and rating a password, and checks the answers. Two builders splice the request text,
 * and the fixture runs a generating command, checks the shape of its answer and hands back the
 * text for closer checks. Refusals are compared as whole JSON strings, so the wording and the key
 * order are pinned along with the rule that was broken. Generated text is random, so those tests
 * check properties over many rounds instead of fixed values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace password_commands_test {

using testing::CommandHarness;

// The length is a plain int so that out-of-range values can be written too. The flags are spelled
// out because std::to_string would turn a bool into 1 or 0, which is a JSON number.
std::string password_req(int length, bool upper, bool lower, bool digits, bool symbols) {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    return R"({"req":{"length":)" + std::to_string(length) + R"(,"uppercase":)" + flag(upper) +
           R"(,"lowercase":)" + flag(lower) + R"(,"digits":)" + flag(digits) + R"(,"symbols":)" +
           flag(symbols) + "}}";
}

std::string passphrase_req(int words, const std::string& separator_json, bool capitalize,
                           bool number) {
    return R"({"req":{"words":)" + std::to_string(words) + R"(,"separator":)" + separator_json +
           R"(,"capitalize":)" + (capitalize ? "true" : "false") + R"(,"include_number":)" +
           (number ? "true" : "false") + "}}";
}

class PasswordCommands : public CommandHarness {
protected:
    // The generated text of a successful answer, after checking the answer's shape.
    std::string generated(const std::string& command, const std::string& body) {
        const auto result = run(command, body);
        EXPECT_TRUE(result.ok()) << result.json;
        // ASSERT macros need a function returning void, so a failed answer ends here with an empty
        // string. The callers then fail on their own length or part count, without reading a value
        // the answer does not have.
        if (!result.ok()) return "";
        const auto value = result.value();
        EXPECT_TRUE(value["score"].is_number_integer());
        EXPECT_LE(value["score"].get<int>(), 4);
        EXPECT_TRUE(value["crack_time"].is_string());
        return value["password"].get<std::string>();
    }
};

TEST_F(PasswordCommands, RefusedRequestsAnswerTheFirstBrokenRuleAndStillCountAsActivity) {
    const std::string length_message =
        R"({"code":"invalid_input","message":"Password length must be between 8 and 128"})";
    const std::string class_message =
        R"({"code":"invalid_input","message":"At least one character type is required"})";
    const std::string words_message =
        R"({"code":"invalid_input","message":"Passphrase word count must be between 3 and 10"})";
    const std::string separator_message =
        R"({"code":"invalid_input","message":"Unsupported passphrase separator"})";
    // The lengths 7 and 129 and the word counts 2 and 11 lie just outside the accepted ranges. Two
    // rows break two rules at once and fix the order of the checks: length 5 with no class reports
    // the length, and 2 words with "+" report the word count.
    const struct {
        const char* command;
        std::string body;
        std::string error;
    } cases[] = {
        {"generate_password", password_req(7, true, true, true, true), length_message},
        {"generate_password", password_req(129, true, true, true, true), length_message},
        {"generate_password", password_req(0, true, false, false, false), length_message},
        {"generate_password", password_req(5, false, false, false, false), length_message},
        {"generate_password", password_req(16, false, false, false, false), class_message},
        {"generate_passphrase", passphrase_req(2, R"("-")", false, false), words_message},
        {"generate_passphrase", passphrase_req(11, R"("-")", false, false), words_message},
        {"generate_passphrase", passphrase_req(2, R"("+")", false, false), words_message},
        {"generate_passphrase", passphrase_req(4, R"("")", false, false), separator_message},
        {"generate_passphrase", passphrase_req(4, R"("--")", false, false), separator_message},
        {"generate_passphrase", passphrase_req(4, R"("+")", false, false), separator_message},
        {"generate_passphrase", passphrase_req(4, R"("\t")", false, false), separator_message},
        {"generate_passphrase", passphrase_req(4, R"("\u0000")", false, false), separator_message},
        {"generate_passphrase", passphrase_req(4, R"("–")", false, false), separator_message},
    };
    // Each case gets a second of its own, the first 1'700'000'001. A refusal that did not count as
    // activity would leave the earlier time in place and fail the last check of the loop.
    std::int64_t now = 1'700'000'000;
    for (const auto& c : cases) {
        clock_->advance_to({++now, 0});
        const auto result = run(c.command, c.body);
        EXPECT_EQ(result.status, AnswerStatus::Error) << c.body;
        EXPECT_EQ(result.json, c.error) << c.body;
        EXPECT_EQ(state_->auto_lock()->last_activity_secs(), static_cast<std::uint64_t>(now));
    }
}

// The refused bodies are, in order: a missing key, a repeated key, a number sent as a string, a
// negative length, and the fields without the enclosing `req`.
TEST_F(PasswordCommands, RequestRecordsNeedEveryKeyOnceWithItsType) {
    for (
        const char* body : {
            R"({"req":{"length":12,"uppercase":true,"lowercase":true,"digits":true}})",
            R"({"req":{"length":12,"length":13,"uppercase":true,"lowercase":true,"digits":true,"symbols":true}})",
            R"({"req":{"length":"12","uppercase":true,"lowercase":true,"digits":true,"symbols":true}})",
            R"({"req":{"length":-1,"uppercase":true,"lowercase":true,"digits":true,"symbols":true}})",
            R"({"length":12,"uppercase":true,"lowercase":true,"digits":true,"symbols":true})",
        }) {
        const auto result = run("generate_password", body);
        EXPECT_EQ(result.status, AnswerStatus::Error) << body;
        // This error is a bare JSON string, not an object with a code, hence the quote at the
        // start of the prefix. The text after the command name is left open.
        EXPECT_TRUE(
            result.json.starts_with(R"("invalid args `req` for command `generate_password`)"))
            << result.json;
    }
    // Keys beyond the record's own are ignored.
    EXPECT_TRUE(
        run("generate_password",
            R"({"req":{"length":12,"uppercase":true,"lowercase":true,"digits":true,"symbols":true,"extra":[1]}})")
            .ok());
    // Here `include_number` is missing; the next request has a number where text is needed.
    EXPECT_FALSE(
        run("generate_passphrase", R"({"req":{"words":4,"separator":"-","capitalize":true}})")
            .ok());
    EXPECT_FALSE(run("evaluate_password_strength", R"({"pw":7})").ok());
}

TEST_F(PasswordCommands, PasswordsHoldOnlyTheChosenClassesWithoutAmbiguousCharacters) {
    const std::string upper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
    const std::string lower = "abcdefghijkmnopqrstuvwxyz";
    const std::string digits = "23456789";
    const std::string symbols = "!@#$%^&*()_+-=[]{}|;:,.<>?";
    const struct {
        int length;
        bool u, l, d, s;
    } cases[] = {{8, true, false, false, false},   {8, false, false, true, false},
                 {128, false, true, false, false}, {20, false, false, false, true},
                 {8, true, true, true, true},      {128, true, true, true, true},
                 {9, true, false, true, false}};
    for (const auto& c : cases) {
        std::string pool;
        if (c.u) pool += upper;
        if (c.l) pool += lower;
        if (c.d) pool += digits;
        if (c.s) pool += symbols;
        for (int round = 0; round < 50; ++round) {
            const auto password =
                generated("generate_password", password_req(c.length, c.u, c.l, c.d, c.s));
            // The length has to be checked first, since an empty string would pass the search for
            // foreign characters.
            ASSERT_EQ(password.size(), static_cast<std::size_t>(c.length));
            EXPECT_EQ(password.find_first_not_of(pool), std::string::npos) << password;
        }
    }
    // Every class is present in short passwords too, although the ambiguous characters
    // are gone from the pool.
    for (int round = 0; round < 2'000; ++round) {
        // The four alphabets hold 24 + 25 + 8 + 26 = 83 characters. Eight free draws from them
        // would miss the digits with a chance of (75/83)^8, about 44 percent, so 2'000 rounds
        // would soon expose a generator that does not ensure each class.
        const auto password =
            generated("generate_password", password_req(8, true, true, true, true));
        ASSERT_EQ(password.size(), 8u);
        for (const auto* set : {&upper, &lower, &digits, &symbols})
            EXPECT_NE(password.find_first_of(*set), std::string::npos) << password;
        EXPECT_EQ(password.find_first_of("01IOl"), std::string::npos) << password;
    }
}

TEST_F(PasswordCommands, PassphrasesFollowTheRequest) {
    for (const char separator : std::string(" ,-._")) {
        const std::string sep(1, separator);
        // The separator is written as JSON first, because the request builder adds no quotes.
        const auto phrase = generated("generate_passphrase",
                                      passphrase_req(3, common::json::write(sep), false, true));
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t at; (at = phrase.find(separator, start)) != std::string::npos;
             start = at + 1)
            parts.push_back(phrase.substr(start, at - start));
        // The loop stores only what precedes a separator, so the tail is added here. For
        // "abc-def-42-ghi" it stores three parts and this line adds "ghi", giving the four
        // expected from three words and a number.
        parts.push_back(phrase.substr(start));
        ASSERT_EQ(parts.size(), 4u) << phrase;
        // The number is one element, never the first.
        int numbers = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool number = parts[i].find_first_not_of("0123456789") == std::string::npos;
            if (number) {
                ++numbers;
                EXPECT_NE(i, 0u) << phrase;
                // A lone "0" is allowed but no other leading zero, and with at most three digits
                // the number lies between 0 and 999.
                EXPECT_TRUE(parts[i] == "0" || parts[i][0] != '0') << phrase;
                EXPECT_LE(parts[i].size(), 3u) << phrase;
            } else {
                EXPECT_GE(parts[i].size(), 3u);
                EXPECT_LE(parts[i].size(), 5u);
                EXPECT_EQ(parts[i].find_first_not_of("abcdefghijklmnopqrstuvwxyz"),
                          std::string::npos)
                    << phrase;
            }
        }
        EXPECT_EQ(numbers, 1) << phrase;
    }
    for (int words = 3; words <= 10; ++words) {
        const auto phrase =
            generated("generate_passphrase", passphrase_req(words, R"("_")", true, false));
        // Words joined by underscores number one more than the underscores, so counting starts at
        // one: two underscores make three words.
        std::size_t count = 1;
        for (const char c : phrase) count += c == '_' ? 1 : 0;
        EXPECT_EQ(count, static_cast<std::size_t>(words)) << phrase;
        // Capitalised: each word starts upper-case and goes on lower-case.
        bool word_start = true;
        // `word_start` is true at the beginning and after each underscore. No number was
        // requested, so a digit fails either letter range.
        for (const char c : phrase) {
            if (c == '_') {
                word_start = true;
                continue;
            }
            EXPECT_TRUE(word_start ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z')) << phrase;
            word_start = false;
        }
    }
}

TEST_F(PasswordCommands, StrengthEchoesThePasswordWithScoreAndCrackTime) {
    const auto weak = run("evaluate_password_strength", R"({"pw":"password"})");
    ASSERT_TRUE(weak.ok()) << weak.json;
    // Comparing the whole text also pins the order of the three keys.
    EXPECT_EQ(weak.json, R"({"password":"password","score":0,"crack_time":"less than a second"})");

    const auto strong = run("evaluate_password_strength",
                            R"({"pw":"correct horse battery staple violet nebula 47 quartz"})");
    ASSERT_TRUE(strong.ok());
    EXPECT_EQ(strong.value()["score"], 4);
    EXPECT_EQ(strong.value()["crack_time"], "centuries");

    // The whole text is rated and echoed, an embedded NUL and non-ASCII text included.
    const auto nul = run("evaluate_password_strength", R"({"pw":"a\u0000Zq8#kPv2!mW9xR"})");
    ASSERT_TRUE(nul.ok());
    // The explicit size of 16 is needed because building the string from a plain literal would
    // stop at the NUL and keep only "a".
    EXPECT_EQ(nul.value()["password"].get<std::string>(), std::string("a\0Zq8#kPv2!mW9xR", 16));
    // A rating that stopped at the NUL would see a single letter and could not reach this score.
    EXPECT_GE(nul.value()["score"].get<int>(), 3);
    // Empty text is not refused; it gets the lowest score in a normal answer.
    const auto empty = run("evaluate_password_strength", R"({"pw":""})");
    EXPECT_EQ(empty.json, R"({"password":"","score":0,"crack_time":"less than a second"})");
    const auto chinese = run("evaluate_password_strength", R"({"pw":"密码"})");
    EXPECT_EQ(chinese.value()["password"], "密码");
}

}  // namespace password_commands_test
}  // namespace
}  // namespace corvane::desktop
