/*
 * Converts bytes to and from hex, base32 and base64 text, and percent-encodes text. The public
 * functions are thin: shared helpers do the work, with the alphabet, lookup table or output type
 * as a parameter. The base32 and percent helpers are templates over the output so that the secret
 * variants write straight into the secret types. Decoders report bad input through an empty
 * optional or an error text, not by throwing.
 */
#include "common/encoding.hpp"

#include <array>
#include <utility>

namespace corvane::common {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one; 0 could not serve,
// being the value of each alphabet's first symbol.
constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet, std::size_t size) {
    DecodeTable table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the index in 0 to 255 where char is signed; the decoders do the same on
        // lookup.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

// Built at compile time. The sizes leave out the string's closing NUL, so a NUL in the input is an
// invalid symbol.
constexpr DecodeTable kBase32Table = make_table(kBase32Alphabet, 32);
constexpr DecodeTable kBase64Table = make_table(kBase64Alphabet, 64);
constexpr DecodeTable kBase64UrlTable = make_table(kBase64UrlAlphabet, 64);

// Gathers five bits per symbol and writes a byte whenever eight are there. "ME" is 12 and 4, or
// 01100 00100: the top eight bits give 0x61 and two remain. Lower case and '=' are not in the
// table and fail. On false, `out` may hold a partial result that the caller must discard.
template <class Out>
bool base32_decode_into(std::string_view text, Out& out) {
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const std::uint8_t value = kBase32Table[static_cast<unsigned char>(c)];
        if (value == kInvalid) {
            return false;
        }
        buffer = (buffer << 5) | value;
        bits += 5;
        // One test is enough: at most 7 bits are pending, so a symbol brings them to 12 at most,
        // which is one byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
        // Only the bits not yet written matter; the rest would leak into later bytes.
        buffer &= (1u << bits) - 1;
    }
    return true;
}

// The reverse of the decoder, without padding. The byte 0x61 gives 01100, 'M', and leaves 001.
template <class Out>
void base32_encode_into(std::span<const std::uint8_t> bytes, Out& out) {
    out.reserve((bytes.size() + 4) / 5 * 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
        }
        buffer &= (1u << bits) - 1;
    }
    // The leftover bits are moved to the top of a last symbol and filled with zeros: 001 becomes
    // 00100, 'E'.
    if (bits > 0) {
        out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
    }
}

// Packs three bytes into 24 bits and cuts them into four symbols. A lone byte 0x4D gives 19 and
// 16, so "TQ", followed by "==" if padding is asked for.
std::string base64_encode_with(std::span<const std::uint8_t> bytes, const char* alphabet,
                               bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as a sum because size() - 3 would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// The symbol as the error names it: itself when printable ASCII, else its byte value.
std::string describe_symbol(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // A space is outside this range, so it is named "byte 32" and does not vanish between quotes.
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    return "byte " + std::to_string(byte);
}

// Decodes unpadded symbols. Bits left over after the last whole byte must be zero,
// so that each byte string has exactly one accepted text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_symbols(
    std::string_view text, const DecodeTable& table) {
    // A single symbol left over holds six bits, too few for a byte, so no encoding has this
    // length.
    if (text.size() % 4 == 1) {
        return std::unexpected("Invalid input length " + std::to_string(text.size()));
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::uint8_t value = table[static_cast<unsigned char>(c)];
        if (value == kInvalid) {
            return std::unexpected("Invalid symbol " + describe_symbol(c) + " at offset " +
                                   std::to_string(i));
        }
        buffer = (buffer << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // In the standard alphabet "QQ" is 010000 010000: the byte 0x41 with 0000 left, accepted. "QR"
    // gives the same byte with 0001 left and is refused. A nonzero buffer also means there was a
    // symbol, so back() is valid.
    if (buffer != 0) {
        return std::unexpected("Invalid last symbol " + describe_symbol(text.back()) +
                               " at offset " + std::to_string(text.size() - 1) +
                               ": its unused bits are not zero");
    }
    return out;
}

// Drops the error text for callers that need only success or failure.
template <class T>
std::optional<T> value_or_none(std::expected<T, std::string> result) {
    if (!result) return std::nullopt;
    return std::move(*result);
}

// Works on bytes, not characters: a space becomes "%20", and a letter that takes two bytes in
// UTF-8 becomes two escapes. The reserve is only a lower bound, as an escaped byte takes three
// characters.
template <class Out>
void percent_encode_into(std::string_view text, Out& out) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[byte >> 4]);
            out.push_back(kUpperHex[byte & 0x0F]);
        }
    }
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0f]);
    }
    return out;
}

// Both digits of a pair must be valid, or the whole text is refused. Empty text gives an empty
// vector, not nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes, bool pad) {
    std::string out;
    base32_encode_into(bytes, out);
    if (pad) {
        // Five bytes make eight symbols, so padding fills the last group of eight: "ME" gets six
        // '='. Empty output stays empty.
        while (out.size() % 8 != 0) {
            out.push_back('=');
        }
    }
    return out;
}

// Encodes directly into the secret string, so no plain std::string ever holds the text; the result
// has no padding.
SecretString base32_encode_secret(std::span<const std::uint8_t> bytes) {
    SecretString out;
    base32_encode_into(bytes, out);
    return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode_unpadded(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!base32_decode_into(text, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<SecretBytes> base32_decode_unpadded_secret(std::string_view text) {
    // Decoded straight into wiping memory so the secret never sits in a plain vector.
    SecretVector<std::uint8_t> out;
    if (!base32_decode_into(text, out)) {
        return std::nullopt;
    }
    return SecretBytes(std::span<const std::uint8_t>(out));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode_with(bytes, kBase64Alphabet, true);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_or_error(
    std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected("Invalid input length " + std::to_string(text.size()) +
                               ": padded base64 comes in groups of four symbols");
    }
    std::size_t padding = 0;
    // Strips two '=' at most; the size test guards empty text. A third one stays and is refused as
    // a symbol: "A===" fails at offset 1.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Only the end was cut off, so offsets in the error still fit the caller's text.
    return base64_decode_symbols(text.substr(0, text.size() - padding), kBase64Table);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return value_or_none(base64_decode_or_error(text));
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode_with(bytes, kBase64UrlAlphabet, false);
}

// Nothing is stripped here, so a padded text fails: "QQ=" is refused for the '=' at offset 2.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode_or_error(
    std::string_view text) {
    return base64_decode_symbols(text, kBase64UrlTable);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return value_or_none(base64url_decode_or_error(text));
}

std::string percent_encode(std::string_view text) {
    std::string out;
    percent_encode_into(text, out);
    return out;
}

// Shares the encoder with percent_encode() but builds the result in a SecretString from the start.
SecretString percent_encode_secret(std::string_view text) {
    SecretString out;
    percent_encode_into(text, out);
    return out;
}

}  // namespace corvane::common
