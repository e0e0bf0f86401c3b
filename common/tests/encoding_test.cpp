/*
 * Pins the codecs for hex, base32, base64, base64url and percent-encoding to exact texts and
 * bytes. Valid input is checked both ways, except for percent-encoding, which is only encoded
 * here. Malformed input must give no value from the optional decoders and an exact message from
 * the forms that return an error. Most tests walk a table and name the failing row in their
 * output.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <numeric>

namespace corvane::common {
namespace {
namespace encoding_test {

// Converting each char to uint8_t keeps its bit pattern, so "\xC3" becomes 195 even where char is
// signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The test vectors of RFC 4648, section 10.
struct Vector {
    const char* input;
    const char* base16;
    const char* base32;
    const char* base64;
};
// Worked for "f", 01100110: base32 takes 01100 and 110 filled up to 11000, which are 12 and 24, M
// and Y. Base64 takes 011001 and 10 filled up to 100000, which are 25 and 32, Z and g. Padding
// then completes a group of eight or four symbols.
constexpr Vector kRfcVectors[] = {
    {"", "", "", ""},
    {"f", "66", "MY======", "Zg=="},
    {"fo", "666F", "MZXQ====", "Zm8="},
    {"foo", "666F6F", "MZXW6===", "Zm9v"},
    {"foob", "666F6F62", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "666F6F6261", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "666F6F626172", "MZXW6YTBOI======", "Zm9vYmFy"},
};

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Without a '=' find gives npos, and substr then returns the whole text, so rows that need no
// padding pass through unchanged.
std::string unpadded(std::string s) { return s.substr(0, s.find('=')); }

TEST(EncodingTest, RfcVectors) {
    for (const auto& v : kRfcVectors) {
        const auto input = bytes_of(v.input);
        SCOPED_TRACE(v.input);

        // The encoder writes lower case, while the decoder has to accept both cases.
        EXPECT_EQ(hex_encode(input), lower(v.base16));
        EXPECT_EQ(hex_decode(v.base16), input);
        EXPECT_EQ(hex_decode(lower(v.base16)), input);

        // Base32 padding is written only on request, and the decoder used below takes the unpadded
        // form alone.
        EXPECT_EQ(base32_encode(input, true), v.base32);
        EXPECT_EQ(base32_encode(input), unpadded(v.base32));
        EXPECT_EQ(base32_decode_unpadded(unpadded(v.base32)), input);
        const auto secret = base32_decode_unpadded_secret(unpadded(v.base32));
        ASSERT_TRUE(secret.has_value());
        // Copied into a plain vector to compare with input; for the empty row both pointers are
        // equal and the copy is empty.
        EXPECT_EQ(std::vector<std::uint8_t>(secret->data(), secret->data() + secret->size()),
                  input);

        EXPECT_EQ(base64_encode(input), v.base64);
        EXPECT_EQ(base64_decode(v.base64), input);
        EXPECT_EQ(base64url_encode(input), unpadded(v.base64));
        EXPECT_EQ(base64url_decode(unpadded(v.base64)), input);
    }
}

TEST(EncodingTest, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> all(256);
    // Fills in 0 to 255. As 256 is one more than a multiple of both 3 and 5, the base64 and base32
    // trips also end in a partial group.
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(hex_decode(hex_encode(all)), all);
    EXPECT_EQ(base32_decode_unpadded(base32_encode(all)), all);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(EncodingTest, Base64AlphabetsDifferInTheirLastTwoSymbols) {
    // In groups of six bits these bytes read 62, 63, 62, 63, the two values for which the
    // alphabets differ.
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
}

TEST(EncodingTest, Base32DropsTrailingBits) {
    // 16 bytes are 26 symbols; 25 symbols hold only 15 whole bytes.
    const std::string text = base32_encode(std::vector<std::uint8_t>(17, 0x5a));
    struct Case {
        std::size_t symbols;
        std::size_t bytes;
    };
    // The expected size is symbols * 5 / 8 rounded down: 27 symbols hold 135 bits, so 16 bytes and
    // 7 bits dropped. A single symbol decodes to an empty result, not to a failure.
    for (const Case c : {Case{25, 15}, Case{26, 16}, Case{27, 16}, Case{28, 17}, Case{1, 0}}) {
        const auto decoded = base32_decode_unpadded(text.substr(0, c.symbols));
        ASSERT_TRUE(decoded.has_value()) << c.symbols;
        EXPECT_EQ(decoded->size(), c.bytes) << c.symbols;
    }
    // Non-zero leftover bits are dropped, not refused.
    EXPECT_EQ(base32_decode_unpadded("MZ"), bytes_of("f"));
    // M is 01100 and 7 is 11111: the first eight bits, 01100111, are "g" and the last two ones are
    // dropped.
    EXPECT_EQ(base32_decode_unpadded("M7"), bytes_of("g"));
}

TEST(EncodingTest, RejectsMalformedText) {
    struct Case {
        const char* name;
        std::function<bool()> decodes;
    };
    // Each helper ties a text to one decoder and returns a call that says whether the text was
    // accepted. Only the pointer is kept, which is enough for string literals.
    auto hex = [](const char* t) { return [t] { return hex_decode(t).has_value(); }; };
    auto b32 = [](const char* t) { return [t] { return base32_decode_unpadded(t).has_value(); }; };
    auto b32s = [](const char* t) {
        return [t] { return base32_decode_unpadded_secret(t).has_value(); };
    };
    auto b64 = [](const char* t) { return [t] { return base64_decode(t).has_value(); }; };
    auto b64u = [](const char* t) { return [t] { return base64url_decode(t).has_value(); }; };
    // Unlike base32, base64 refuses leftover bits that are not zero: in "Zh==" the h is 33,
    // 100001, and its low four bits belong to no byte. "Zm9vY" has an impossible length because
    // its fifth symbol alone brings six bits, too few for a byte.
    const Case cases[] = {
        {"hex odd length", hex("abc")},
        {"hex non-digit", hex("0g")},
        {"hex space", hex("0a 1b")},
        {"base32 lower case", b32("mzxw6")},
        {"base32 padding", b32("MY======")},
        {"base32 digit 0", b32("MZXW0")},
        {"base32 digit 1", b32("MZXW1")},
        {"base32 digit 8", b32("MZXW8")},
        {"base32 digit 9", b32("MZXW9")},
        {"base32 hyphen", b32("MZXW-6Y")},
        {"base32 space", b32("MZXW 6Y")},
        {"base32 non-ASCII", b32("MZX\xc3\x84")},
        {"base32 secret lower case", b32s("mzxw6")},
        {"base64 missing padding", b64("Zg")},
        {"base64 short padding", b64("Zg=")},
        {"base64 too much padding", b64("Z===")},
        {"base64 only padding", b64("====")},
        {"base64 data after padding", b64("Zg==Zg==")},
        {"base64 padding inside", b64("Z=g=")},
        {"base64 URL-safe symbol", b64("-_-_")},
        {"base64 line break", b64("Zm9v\nYmFy")},
        {"base64 non-zero leftover bits", b64("Zh==")},
        {"base64url padding", b64u("Zg==")},
        {"base64url standard symbol", b64u("+/+/")},
        {"base64url impossible length", b64u("Zm9vY")},
        {"base64url non-zero leftover bits", b64u("Zh")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.decodes()) << c.name;
    }
}

// The error texts fill messages the user reads, so each names the fault and where it is;
// the accepted texts decode as the optional forms do.
TEST(Encoding, Base64ErrorsNameTheFault) {
    // The rows also fix the order of the checks. With a line break and nine characters the padded
    // form reports the length, not the symbol; the text with a tab has eight, so there the symbol
    // is reported, by number instead of as a character.
    const struct {
        bool url;
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {false, "Zg", "Invalid input length 2: padded base64 comes in groups of four symbols"},
        {false, "Z=g=", "Invalid symbol '=' at offset 1"},
        {false,
         "Zm9v\nYmE=", "Invalid input length 9: padded base64 comes in groups of four symbols"},
        {false, "Zm9v\tYm=", "Invalid symbol byte 9 at offset 4"},
        {false, "-_-_", "Invalid symbol '-' at offset 0"},
        {false, "Zh==", "Invalid last symbol 'h' at offset 1: its unused bits are not zero"},
        {true, "Zg==", "Invalid symbol '=' at offset 2"},
        {true, "Zm9vY", "Invalid input length 5"},
        {true, "+/+/", "Invalid symbol '+' at offset 0"},
    };
    for (const auto& c : cases) {
        const auto decoded =
            c.url ? base64url_decode_or_error(c.text) : base64_decode_or_error(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        // Compared word for word, so a change to a message has to be made in this table too.
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
    EXPECT_EQ(base64_decode_or_error("Zm9vYg=="), bytes_of("foob"));
    EXPECT_EQ(base64url_decode_or_error("Zm9vYg"), bytes_of("foob"));
    // Empty text is valid and gives an empty vector, not an error.
    EXPECT_EQ(base64_decode_or_error(""), std::vector<std::uint8_t>{});
}

TEST(Encoding, PercentEncodesAllButTheUnreservedBytes) {
    // Encoding works on bytes, not characters: the two bytes of a UTF-8 letter give two escapes,
    // and 0xFF, which is not valid UTF-8, is escaped as well. The digits are upper case, unlike
    // those of hex_encode.
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"Az09-._~", "Az09-._~"},
        {"a b?c#d&e=f/g:h%", "a%20b%3Fc%23d%26e%3Df%2Fg%3Ah%25"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
        // The secret form must give the same text as the plain one.
        EXPECT_EQ(percent_encode_secret(c.in).view(), c.out) << c.in;
    }
}

}  // namespace encoding_test
}  // namespace
}  // namespace corvane::common
