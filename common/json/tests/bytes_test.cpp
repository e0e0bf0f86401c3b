// Byte values as arrays of integers 0 to 255: fixed 32-byte values and secret bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::common::json {
namespace {
namespace bytes_test {

using Bytes32 = std::array<std::uint8_t, 32>;

// Builds the array without spaces, so the columns in the expected errors follow from the count: 31
// one-digit elements need 31 digits, 30 commas and 2 brackets, which puts the closing bracket at
// column 63, and 33 elements put it at column 67.
std::string array_text(std::size_t count, int value = 7) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(value);
    return text + "]";
}

TEST(Bytes, FixedSizeValuesReadAndWriteExactlyTheirLength) {
    Bytes32 value{};
    // The largest product is 31 * 8 = 248, which still fits a byte. No two elements are equal, so
    // a swapped or shifted element would break the round trip.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 8);
    const std::string text = write(value);
    EXPECT_EQ(text.substr(0, 13), "[0,8,16,24,32");
    EXPECT_EQ(text.substr(text.size() - 9), ",240,248]");
    EXPECT_EQ(read<Bytes32>(text).value(), value);
    EXPECT_EQ(from_value<Bytes32>(to_value(value)).value(), value);

    // The "element above 255" text drops the closing bracket of a 31-element array and turns its
    // opening bracket into a comma. With 256 in front it has exactly 32 elements, so the range is
    // the only thing wrong with it.
    const struct {
        const char* name;
        std::string text;
        std::string text_error;
        std::string value_error;
    } failures[] = {
        {"too short", array_text(31),
         "invalid length 31, expected an array of length 32 at line 1 column 63",
         "invalid length 31, expected an array of length 32"},
        {"too long", array_text(33),
         "invalid length 33, expected an array of length 32 at line 1 column 67",
         "invalid length 33, expected an array of length 32"},
        {"empty", "[]", "invalid length 0, expected an array of length 32 at line 1 column 2",
         "invalid length 0, expected an array of length 32"},
        {"element above 255", "[256" + array_text(31).substr(0, 62).replace(0, 1, ",") + "]",
         "invalid value: integer out of range, expected u8 at line 1 column 4",
         "invalid value: integer out of range, expected u8"},
        {"negative element", "[-1]",
         "invalid value: integer out of range, expected u8 at line 1 column 3",
         "invalid value: integer out of range, expected u8"},
        {"base64 text", R"("AAECAw==")",
         "invalid type: string, expected a sequence at line 1 column 10",
         "invalid type: string, expected a sequence"},
        {"hexadecimal text", R"("00ff")",
         "invalid type: string, expected a sequence at line 1 column 6",
         "invalid type: string, expected a sequence"},
        {"null", "null", "invalid type: null, expected a sequence at line 1 column 4",
         "invalid type: null, expected a sequence"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto from_text = read<Bytes32>(c.text);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_text.error().to_string(), c.text_error);
        // Calling value() on the parse result relies on each text in the table being valid JSON;
        // what fails is the conversion to 32 bytes. A generic value carries no source position,
        // hence the shorter expected error.
        auto from_generic = from_value<Bytes32>(parse(c.text).value());
        ASSERT_FALSE(from_generic);
        EXPECT_EQ(from_generic.error().to_string(), c.value_error);
    }
}

struct Envelope {
    SecretBytes plaintext;
    std::uint32_t version = 1;
    bool operator==(const Envelope&) const = default;
};
constexpr auto json_record(std::type_identity<Envelope>) {
    return record<Envelope>("Envelope", required("plaintext", &Envelope::plaintext),
                            required("version", &Envelope::version));
}

TEST(Bytes, SecretBytesReadIntoTheWipingBufferAndWriteOnlyAsSecretText) {
    // The smallest byte, the largest one and one between them, which the text shows as 0, 127 and
    // 255.
    const std::uint8_t raw[] = {0x00, 0x7f, 0xff};
    const Envelope envelope{SecretBytes(std::span(raw)), 2};
    const SecretString text = write_secret(envelope);
    EXPECT_EQ(text.view(), R"({"plaintext":[0,127,255],"version":2})");
    EXPECT_EQ(read<Envelope>(text.view()).value(), envelope);
    EXPECT_EQ(from_value<Envelope>(parse(text.view()).value()).value(), envelope);
    EXPECT_EQ(write_secret(SecretBytes()).view(), "[]");
    EXPECT_TRUE(read<SecretBytes>(std::string_view("[]")).value().empty());

    // A read that fails part-way leaves nothing behind.
    SecretBytes out{std::span<const std::uint8_t>(raw)};
    // Two texts break at the third element, after two good ones; one ends inside the array, and
    // one is not an array.
    for (const char* bad : {"[1,2,300]", "[1,2,\"3\"]", "[1,2", "{}"}) {
        SCOPED_TRACE(bad);
        TextReader reader(bad);
        // The codec is called directly because the test has to look at the caller's buffer after
        // the failure, which read() does not expose.
        EXPECT_FALSE(Codec<SecretBytes>::read(reader, out));
        EXPECT_TRUE(out.empty());
        // Refilled so that the next read starts from a buffer with content; otherwise empty()
        // would hold without the codec clearing anything.
        out = SecretBytes(std::span(raw));
        auto value = parse(bad);
        // "[1,2" is not complete JSON, so there is no generic value to convert.
        if (!value) continue;
        EXPECT_FALSE(Codec<SecretBytes>::read(*value, out));
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace bytes_test
}  // namespace
}  // namespace corvane::common::json
