/*
 * Turns bytes from the random source into tokens and codes, and hashes and compares secrets. A
 * failed draw is returned as an error before any text is made, so the zero-filled buffers never
 * become a token.
 */
#include "cloud/tokens.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "crypto/hash.hpp"

namespace corvane::cloud {

std::expected<std::string, common::RandomError> new_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = common::fill_random(bytes); !filled) return std::unexpected(filled.error());
    return common::hex_encode(bytes);
}

std::expected<std::string, common::RandomError> new_access_token(const common::Uuid& subject) {
    auto secret = new_token();
    if (!secret) return std::unexpected(secret.error());
    const auto part = [](std::string_view json) {
        return common::base64url_encode(
            std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    };
    // The subject goes into the JSON unescaped, which works because a UUID's text has only
    // hexadecimal digits and hyphens.
    return part(R"({"alg":"none","typ":"JWT"})") + "." +
           part(R"({"sub":")" + subject.to_string() + R"("})") + "." + *secret;
}

std::expected<std::string, common::RandomError> new_numeric_code(std::size_t digits) {
    std::string code;
    code.reserve(digits);
    while (code.size() < digits) {
        std::array<std::uint8_t, 16> bytes{};
        if (auto filled = common::fill_random(bytes); !filled)
            return std::unexpected(filled.error());
        // One batch gives at most 16 digits; if too many bytes are rejected, the outer loop draws
        // another. A byte of 249 gives '9', 251 is skipped.
        for (const std::uint8_t b : bytes) {
            // 250 is the largest multiple of 10 below 256: higher values would
            // favour the low digits.
            if (b >= 250 || code.size() == digits) continue;
            code.push_back(static_cast<char>('0' + b % 10));
        }
    }
    return code;
}

std::string sha256_hex(std::string_view text) {
    const auto digest = crypto::sha256({crypto::as_bytes(text)});
    return common::hex_encode(digest.bytes());
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    // The loop indexes `b` by the size of `a`, so the sizes must match first.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    // A differing bit, once set, stays set: 'a' against 'c' leaves 2, whatever follows.
    return diff == 0;
}

}  // namespace corvane::cloud
