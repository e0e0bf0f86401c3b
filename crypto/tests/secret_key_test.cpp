// The Secret Key's display form and the parsing of typed or stored text.
#include <gtest/gtest.h>

#include "crypto/secret_key.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace secret_key_test {

using testing::RandomSourceOverride;

// Pins down the text form of a 16-byte key and what its parser takes back. Keys are turned into
// text with to_display_string and read again with from_display_string, so the round-trip tests
// compare both directions at once. The rest feed the parser altered text: separators may vary,
// while the prefix, letter case, alphabet and length may not. The all-zero key is the common
// fixture because its text, apart from the prefix, is a plain run of A.
SecretKey zero_key() { return SecretKey(std::array<std::uint8_t, 16>{}); }

TEST(SecretKey, DisplayFormOfZeroBytes) {
    const auto text = zero_key().to_display_string();
    // Sixteen bytes are 128 bits, which at five bits a character take 26 characters: four groups
    // of six and one of two.
    EXPECT_EQ(text.view(), "A3-AAAAAA-AAAAAA-AAAAAA-AAAAAA-AA");
    auto parsed = SecretKey::from_display_string(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, zero_key());
}

TEST(SecretKey, GeneratedKeysRoundTrip) {
    for (int i = 0; i < 20; ++i) {
        auto key = SecretKey::generate();
        ASSERT_TRUE(key);
        const auto text = key->to_display_string();
        // 2 prefix characters, 26 key characters and 5 dashes make 33.
        ASSERT_EQ(text.size(), 33u);
        auto parsed = SecretKey::from_display_string(text);
        ASSERT_TRUE(parsed) << text.view();
        EXPECT_EQ(*parsed, *key);
    }
}

TEST(SecretKey, GenerationReportsAFailingRandomSource) {
    // Must stay in scope while generate() runs, since its destructor takes the failing source away
    // again.
    RandomSourceOverride source(testing::failing_source());
    EXPECT_EQ(SecretKey::generate().error(), CryptoError::random_generation());
}

TEST(SecretKey, ParsingAcceptsLooseSeparators) {
    // Differing bytes make a lost or shifted character show up, which an all-zero key would hide.
    const std::array<std::uint8_t, 16> bytes = {0xde, 0xad, 0xbe, 0xef, 1, 2,  3,  4,
                                                5,    6,    7,    8,    9, 10, 11, 12};
    const SecretKey key(bytes);
    const std::string display(key.to_display_string().view());
    std::string compact;
    std::string spaced;
    for (char c : display) {
        if (c != '-') compact.push_back(c);
        spaced.push_back(c == '-' ? ' ' : c);
    }
    // substr(3) cuts off "A3-" so that the prefix can be rebuilt with other separators around it.
    const std::string inputs[] = {
        compact,
        spaced,
        "  " + display + "\n",
        "--A3--" + display.substr(3) + "--",
        // Non-ASCII punctuation and spaces are dropped like ASCII ones.
        "A3\u2014" + display.substr(3) + "\u00a0",
    };
    for (const auto& input : inputs) {
        auto parsed = SecretKey::from_display_string(input);
        ASSERT_TRUE(parsed) << input;
        EXPECT_EQ(*parsed, key) << input;
    }
}

TEST(SecretKey, ParsingErrors) {
    const std::string display(zero_key().to_display_string().view());
    std::string lower = display;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string a25(25, 'A');
    // Order of checks matters here: a bad prefix or character gives invalid_secret_key, and only
    // well-formed text gets a length error. The one-character tails bring the key part to 26
    // characters, so length cannot be what fails. 25 characters hold 125 bits, or 15 whole bytes;
    // 28 hold 140 bits, or 17.
    const struct {
        std::string text;
        CryptoError error;
    } cases[] = {
        {"", CryptoError::invalid_secret_key()},
        {"A", CryptoError::invalid_secret_key()},
        {lower, CryptoError::invalid_secret_key()},
        {"a3" + display.substr(2), CryptoError::invalid_secret_key()},
        {"A3-" + lower.substr(3), CryptoError::invalid_secret_key()},
        {"x" + display, CryptoError::invalid_secret_key()},
        {"3A" + display.substr(2), CryptoError::invalid_secret_key()},
        {"A3" + a25 + "1", CryptoError::invalid_secret_key()},
        {"A3" + a25 + "8", CryptoError::invalid_secret_key()},
        // A non-ASCII letter survives the filter and is outside the alphabet.
        {"A3" + a25 + "\u00c9", CryptoError::invalid_secret_key()},
        {"A3" + a25 + "\xff", CryptoError::invalid_secret_key()},
        {"A3", CryptoError::invalid_key_length(16, 0)},
        {"A3" + a25, CryptoError::invalid_key_length(16, 15)},
        {"A3" + a25 + "AAA", CryptoError::invalid_key_length(16, 17)},
    };
    for (const auto& c : cases) {
        auto parsed = SecretKey::from_display_string(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// 26 characters carry 130 bits and 27 carry 135, leaving 2 or 7 bits over. The final 7 sets all
// five of its bits, so nonzero leftovers are ignored too.
TEST(SecretKey, TwentySixOrSevenCharactersGiveSixteenBytes) {
    // The 27th character only adds bits that do not fill a byte.
    for (const std::string& tail : {std::string(26, 'A'), std::string(26, 'A') + "7"}) {
        auto parsed = SecretKey::from_display_string("A3" + tail);
        ASSERT_TRUE(parsed) << tail;
        EXPECT_EQ(*parsed, zero_key());
    }
}

}  // namespace secret_key_test
}  // namespace
}  // namespace corvane::crypto
