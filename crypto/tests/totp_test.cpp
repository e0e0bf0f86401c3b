// One-time codes: RFC 4226 and RFC 6238 vectors, URI parsing and time left.
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "crypto/tests/test_support.hpp"
#include "crypto/totp.hpp"

namespace corvane::crypto {
namespace {
namespace totp_test {

using testing::bytes_of;

// The instant `unix_seconds` after the epoch.
common::Timestamp at(std::int64_t unix_seconds) { return {unix_seconds, 0}; }

// The key is the twenty ASCII bytes themselves, not Base32 text, and the array index is the
// counter, so each entry must stay at its place.
TEST(Hotp, Rfc4226Vectors) {
    const auto secret = bytes_of("12345678901234567890");
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t counter = 0; counter < 10; ++counter) {
        EXPECT_EQ(generate_hotp(secret, counter, 6, TotpAlgorithm::Sha1), expected[counter])
            << counter;
    }
}

// One instant in Unix seconds with its eight-digit code under each hash. The codes are text
// because a number would lose the leading zero of "07081804".
struct Rfc6238Case {
    std::int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
};

// With 30-second steps, 59 falls in step 1. The instants 1111111109 and 1111111111 are two seconds
// apart but lie in steps 37037036 and 37037037, so they check the boundary between steps. The last
// instant does not fit in 32 bits.
constexpr Rfc6238Case kRfc6238[] = {
    {59, "94287082", "46119246", "90693936"},
    {1111111109, "07081804", "68084774", "25091201"},
    {1111111111, "14050471", "67062674", "99943326"},
    {1234567890, "89005924", "91819424", "93441116"},
    {2000000000, "69279037", "90698825", "38618901"},
    {20000000000, "65353130", "77737706", "47863826"},
};

// Each hash has a seed as long as its output: 20, 32 and 64 bytes.
TotpParams rfc6238_params(TotpAlgorithm algorithm) {
    // The seeds are indexed by the enumerator's number, so their order must follow the declaration
    // order Sha1, Sha256, Sha512.
    const char* seeds[] = {"12345678901234567890", "12345678901234567890123456789012",
                           "1234567890123456789012345678901234567890123456789012345678901234"};
    // The period keeps its default of 30, which the test below relies on when it divides by 30
    // itself.
    TotpParams params;
    params.secret = common::SecretBytes(bytes_of(seeds[static_cast<int>(algorithm)]));
    params.digits = 8;
    params.algorithm = algorithm;
    return params;
}

// Each code is computed twice, once from a counter worked out here and once from the clock. If
// only the second check fails, the fault is in how the time becomes a counter, not in the HMAC or
// the truncation.
TEST(Totp, Rfc6238VectorsThroughHotpAndTheClock) {
    for (const auto& c : kRfc6238) {
        const std::pair<TotpAlgorithm, const char*> expected[] = {
            {TotpAlgorithm::Sha1, c.sha1},
            {TotpAlgorithm::Sha256, c.sha256},
            {TotpAlgorithm::Sha512, c.sha512}};
        for (const auto& [algorithm, code] : expected) {
            const auto params = rfc6238_params(algorithm);
            // At time 59 the counter is 59 / 30 = 1, whose SHA-1 code is 94287082.
            EXPECT_EQ(
                generate_hotp(params.secret, static_cast<std::uint64_t>(c.time) / 30, 8, algorithm),
                code);
            EXPECT_EQ(generate_totp(params, at(c.time)), code) << c.time;
        }
    }
}

// Each change breaks one limit of TotpParams::valid(): no secret, digits just outside 6 to 8, and
// periods just outside 1 to 86400.
TEST(Totp, InvalidParametersGiveEmptyCodes) {
    auto params = rfc6238_params(TotpAlgorithm::Sha1);
    // The lambdas capture nothing, so they convert to one function pointer type and can share a
    // list.
    for (auto change : std::initializer_list<void (*)(TotpParams&)>{
             [](TotpParams& p) { p.secret = {}; }, [](TotpParams& p) { p.digits = 5; },
             [](TotpParams& p) { p.digits = 9; }, [](TotpParams& p) { p.period = 0; },
             [](TotpParams& p) { p.period = 86'401; }}) {
        // Starting from a fresh copy keeps the changes apart, so each empty code comes from a
        // single bad field.
        TotpParams changed = params;
        change(changed);
        EXPECT_EQ(generate_totp(changed, at(59)), "");
    }
}

// Reduced to six digits the value is the number 81804, which prints with five characters, so
// generate_hotp has to put one zero in front.
TEST(Totp, KeepsLeadingZeros) {
    // Counter 1111111109 / 30 yields 07081804 with SHA-1 at eight digits; at six
    // digits the same value is 081804.
    EXPECT_EQ(
        generate_hotp(bytes_of("12345678901234567890"), 1111111109 / 30, 6, TotpAlgorithm::Sha1),
        "081804");
}

// A negative time is clamped to 0 before it becomes unsigned; a plain cast of -100 would give a
// counter near 2^64 / 30 instead of 0.
TEST(Totp, ClockBeforeTheEpochCountsAsTheEpoch) {
    const auto params = rfc6238_params(TotpAlgorithm::Sha1);
    EXPECT_EQ(generate_totp(params, at(-100)),
              generate_hotp(params.secret, 0, 8, TotpAlgorithm::Sha1));
    // The clamped time sits at the start of step 0, so the whole period is left: 30 - 0 % 30 = 30.
    EXPECT_EQ(remaining_seconds(30, at(-100)), 30u);
}

// At a boundary the answer is the full period, never 0: 60 % 30 is 0, so 30 seconds are left,
// while 89 % 30 is 29 and leaves 1. Only period 0 gives 0.
TEST(RemainingSeconds, CountsDownWithinTheStep) {
    const struct {
        std::int64_t now;
        std::uint64_t period, left;
    } cases[] = {{60, 30, 30}, {61, 30, 29}, {89, 30, 1},        {0, 30, 30},
                 {100, 1, 1},  {5, 0, 0},    {86'399, 86'400, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(remaining_seconds(c.period, at(c.now)), c.left) << c.now << "/" << c.period;
    }
}

// The rows cover keys, algorithm names and secrets in either case, a leading "+" on numbers, both
// ends of the period range, an empty label and an empty value for an ignored key. "MFRGG" carries
// 25 bits, of which 24 make the three bytes of "abc".
TEST(TotpUri, AcceptedForms) {
    const struct {
        const char* uri;
        const char* secret;  // as text
        // Rows whose URI leaves out the period, digits or algorithm expect the defaults of
        // TotpParams: 30, 6 and SHA-1.
        std::uint64_t period;
        std::uint32_t digits;
        TotpAlgorithm algorithm;
    } cases[] = {
        {"otpauth://totp/Example:alice@example.com?secret=GEZDGNBVGY3TQOJQ&issuer=Example",
         "1234567890", 30, 6, TotpAlgorithm::Sha1},
        {"otpauth://totp/x?SECRET=gezdgnbvgy3tqojq&ALGORITHM=sha256&Digits=8&PERIOD=60",
         "1234567890", 60, 8, TotpAlgorithm::Sha256},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA512&digits=+7&period=+86400",
         "1234567890", 86'400, 7, TotpAlgorithm::Sha512},
        // A repeated key replaces the earlier value; unknown keys are ignored; the
        // query ends at a second "?".
        {"otpauth://totp/x?secret=AAAA&digits=7&secret=GEZDGNBVGY3TQOJQ&digits=6&counter=5?tail",
         "1234567890", 30, 6, TotpAlgorithm::Sha1},
        {"otpauth://totp/?secret=MFRGG", "abc", 30, 6, TotpAlgorithm::Sha1},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=1&issuer=", "1234567890", 1, 6,
         TotpAlgorithm::Sha1},
    };
    for (const auto& c : cases) {
        auto params = parse_totp_uri(c.uri);
        // This has to be an ASSERT, since the checks after it dereference the result; it ends the
        // test at the first refused URI.
        ASSERT_TRUE(params) << c.uri;
        EXPECT_TRUE(std::ranges::equal(params->secret.span(), bytes_of(c.secret))) << c.uri;
        EXPECT_EQ(params->period, c.period) << c.uri;
        EXPECT_EQ(params->digits, c.digits) << c.uri;
        EXPECT_EQ(params->algorithm, c.algorithm) << c.uri;
    }
}

// The prefix must match exactly, case included, and every piece between "&" signs needs a "=", so
// a trailing or doubled "&" is refused. Nothing is percent-decoded: "%47" would be a valid "G" if
// it were. The number 4294967302 is 2^32 + 6 and would pass as 6 if it wrapped, and
// 18446744073709551616 is 2^64, one past the 64-bit range.
TEST(TotpUri, RefusedForms) {
    const char* cases[] = {
        "",
        "otpauth://totp/",
        "otpauth://totp/x",
        "otpauth://totp/x?",
        "otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1",
        "OTPAUTH://totp/x?secret=GEZDGNBVGY3TQOJQ",
        "otpauth://TOTP/x?secret=GEZDGNBVGY3TQOJQ",
        " otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ",
        "otpauth://totp/x?issuer=Example",
        "otpauth://totp/x?secret=",
        "otpauth://totp/x?secret=A",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ====",
        "otpauth://totp/x?secret=GEZD GNBV",
        "otpauth://totp/x?secret=GEZD-GNBV",
        "otpauth://totp/x?secret=GEZD%47NBV",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&&digits=6",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&issuer",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=MD5",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA-1",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=9",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=5",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=+",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=-6",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits= 6",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=4294967302",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=0",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=86401",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=18446744073709551616",
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=3O",
    };
    // The URI is printed on failure because the loop goes on after a failed EXPECT, so one run can
    // report several rows.
    for (const char* uri : cases) {
        EXPECT_FALSE(parse_totp_uri(uri)) << uri;
    }
}

}  // namespace totp_test
}  // namespace
}  // namespace corvane::crypto
