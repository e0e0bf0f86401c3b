/*
 * Checks the one-time code commands by sending JSON bodies through the command harness and
 * comparing the JSON that comes back. The harness clock is set before each timed call, so codes
 * and remaining seconds follow from the numbers in the tables and not from the time of the run.
 * The tests also cover refused input, and that both commands work on a locked vault and move its
 * activity mark.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace totp_commands_test {

using testing::CommandHarness;

// Takes the secret as raw bytes and encodes it in base32, the form an otpauth URI carries. Eight
// digits are asked for because the published codes have eight.
std::string uri_for(std::string_view secret, std::string_view algorithm) {
    const std::string b32 = common::base32_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    return "otpauth://totp/Corvane:ada@example.com?secret=" + b32 +
           "&algorithm=" + std::string(algorithm) + "&digits=8&period=30&issuer=Corvane";
}

class TotpCommands : public CommandHarness {};

TEST_F(TotpCommands, CodesOfThePublishedVectorsThroughTheDispatcher) {
    // RFC 6238, appendix B: eight digits, 30-second steps, one seed per algorithm.
    const std::string sha1 = "12345678901234567890";
    // The seeds repeat the same digits up to 20, 32 and 64 bytes, the digest size of each
    // algorithm; the 20-byte seed with SHA256 would give other codes than the table.
    const std::string sha256 = "12345678901234567890123456789012";
    const std::string sha512 = "1234567890123456789012345678901234567890123456789012345678901234";
    const struct {
        // Needs 64 bits: the last time, 20,000,000,000, does not fit in 32.
        std::int64_t time;
        const char *code1, *code256, *code512;
    } vectors[] = {
        {59, "94287082", "46119246", "90693936"},
        {1'111'111'109, "07081804", "68084774", "25091201"},
        {1'111'111'111, "14050471", "67062674", "99943326"},
        {1'234'567'890, "89005924", "91819424", "93441116"},
        {2'000'000'000, "69279037", "90698825", "38618901"},
        {20'000'000'000, "65353130", "77737706", "47863826"},
    };
    for (const auto& v : vectors) {
        clock_->set({v.time, 0});
        for (const auto& [secret, algorithm, code] :
             {std::tuple{sha1, "SHA1", v.code1}, std::tuple{sha256, "SHA256", v.code256},
              std::tuple{sha512, "SHA512", v.code512}}) {
            // The URI goes through the JSON writer, which adds the quotes and any escapes.
            const std::string body =
                R"({"secretUri":)" + common::json::write(uri_for(secret, algorithm)) + "}";
            const auto result = run("generate_totp", body);
            EXPECT_TRUE(result.ok()) << result.json;
            // The code is answered as a JSON string, not a number, so a leading zero as in
            // "07081804" is kept.
            EXPECT_EQ(result.json, "\"" + std::string(code) + "\"") << v.time << " " << algorithm;
        }
    }
}

TEST_F(TotpCommands, DefaultSixDigitCodesChangeWithThePeriod) {
    // Names no algorithm, digits or period, so the defaults apply. The secret is the base32 form
    // of the 20-byte seed, hence 081804, the last six digits of the published 07081804.
    const std::string body =
        R"({"secretUri":"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})";
    // 1,111,111,080 is 30 times 37,037,036, the first second of a period; 109 is its last second
    // and 110 starts the next.
    clock_->set({1'111'111'080, 0});
    const auto first = run("generate_totp", body);
    clock_->set({1'111'111'109, 0});
    const auto same = run("generate_totp", body);
    clock_->set({1'111'111'110, 0});
    const auto next = run("generate_totp", body);
    EXPECT_EQ(first.json, same.json);
    EXPECT_EQ(first.json, R"("081804")");
    EXPECT_NE(next.json, first.json);
    EXPECT_EQ(next.json.size(), 8u);  // six digits in quotes
}

TEST_F(TotpCommands, RefusedUrisAndUnusableParameters) {
    // In turn: empty, no URI, the counter-based type, another scheme, and no secret. They share
    // one error, so the answer does not tell which check failed.
    for (const char* uri :
         {"", "not a uri", "otpauth://hotp/x?secret=GEZDGNBV&counter=1",
          "https://example.com/?secret=GEZDGNBV", "otpauth://totp/x?issuer=Example"}) {
        const auto result =
            run("generate_totp", R"({"secretUri":)" + common::json::write(std::string(uri)) + "}");
        EXPECT_EQ(result.status, AnswerStatus::Error) << uri;
        EXPECT_EQ(result.json, R"({"code":"invalid_input","message":"Invalid TOTP URI"})") << uri;
    }
    EXPECT_FALSE(run("generate_totp", "{}").ok());
    // The URI itself is usable here; the body is refused for its field name, which has to be
    // "secretUri".
    EXPECT_FALSE(run("generate_totp", R"({"secret_uri":"otpauth://totp/x?secret=GEZDGNBV"})").ok());
}

TEST_F(TotpCommands, RemainingSecondsPerPeriod) {
    // The answer is the period less the clock modulo the period. On a boundary it is the full
    // period, not 0: 1,700,000,010 is a multiple of 30 and gives 30. A period of 0 answers 0
    // without a division.
    const struct {
        std::int64_t now;
        const char* body;
        const char* answer;
    } cases[] = {
        {1'700'000'000, "{}", "10"},  // 1,700,000,000 mod 30 = 20
        {1'700'000'000, R"({"period":null})", "10"},
        {1'700'000'010, "{}", "30"},
        {1'700'000'039, "{}", "1"},
        {1'700'000'000, R"({"period":60})", "40"},
        {1'700'000'000, R"({"period":0})", "0"},
        {1'700'000'000, R"({"period":1})", "1"},
    };
    for (const auto& c : cases) {
        clock_->set({c.now, 0});
        const auto result = run("get_totp_remaining", c.body);
        EXPECT_TRUE(result.ok()) << c.body;
        EXPECT_EQ(result.json, c.answer) << c.now << " " << c.body;
    }
    EXPECT_FALSE(run("get_totp_remaining", R"({"period":-5})").ok());
    EXPECT_FALSE(run("get_totp_remaining", R"({"period":"30"})").ok());
}

TEST_F(TotpCommands, BothWorkWhileTheVaultIsLockedAndCountAsActivity) {
    ASSERT_FALSE(state_->session()->is_unlocked());
    clock_->advance_to({1'800'000'000, 0});
    EXPECT_TRUE(run("generate_totp", R"({"secretUri":"otpauth://totp/x?secret=GEZDGNBV"})").ok());
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'800'000'000u);
    // Moves on five seconds, so the second command has to set the mark itself and cannot pass on
    // the value left by the first.
    clock_->advance_to({1'800'000'005, 0});
    EXPECT_TRUE(run("get_totp_remaining", "{}").ok());
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'800'000'005u);
}

}  // namespace totp_commands_test
}  // namespace
}  // namespace corvane::desktop
