// Byte-to-text encodings in the variants the system uses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace corvane::common {

namespace detail {
// A table rather than range tests: the digits of a random id defeat branch prediction,
// and every listing parses a few ids per row.
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();
}  // namespace detail

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
    return detail::kHexDigitValues[static_cast<unsigned char>(c)];
}

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts either case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// RFC 4648 base32, upper-case alphabet A-Z 2-7.
std::string base32_encode(std::span<const std::uint8_t> bytes, bool pad = false);
// The same, unpadded, written straight into wiping memory, for secrets shown as text.
SecretString base32_encode_secret(std::span<const std::uint8_t> bytes);
// Upper-case alphabet only, no "=": any other character fails. Trailing bits that
// do not fill a whole byte are dropped.
std::optional<std::vector<std::uint8_t>> base32_decode_unpadded(std::string_view text);
std::optional<SecretBytes> base32_decode_unpadded_secret(std::string_view text);

// RFC 4648 base64: standard alphabet with "=" padding, and the URL-safe alphabet
// without padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
// The same two decoders, with a text that says what is wrong (the symbol and its
// offset, the length, the padding) for messages that name the decoder's fault.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_or_error(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode_or_error(
    std::string_view text);

// RFC 3986 percent-encoding of every byte except ASCII letters, digits and "-._~",
// as "%" and two upper-case hex digits; the second form for secret texts.
std::string percent_encode(std::string_view text);
SecretString percent_encode_secret(std::string_view text);

}  // namespace corvane::common
