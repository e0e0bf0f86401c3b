/*
 * Creates, shows, reads and compares 16-byte Secret Keys. Showing encodes the bytes as base32 and
 * cuts the text into dashed groups behind the prefix. Reading runs the other way: filter the
 * characters, check and drop the prefix, decode, then check the length.
 */
#include "crypto/secret_key.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "common/encoding.hpp"
#include "common/secret.hpp"
#include "crypto/random.hpp"

namespace corvane::crypto {
namespace {

constexpr std::string_view kPrefix = "A3";
constexpr std::size_t kGroupSize = 6;

// Letters and digits in Unicode's sense (Alphabetic, or a number of any kind), so
// that a non-ASCII letter survives the filter and is then refused by base32 rather
// than silently dropped.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::memcpy(bytes_.data(), bytes.data(), kSize);
}

// Copies are plain member copies, so each one holds the bytes itself and wipes them here when it
// dies.
SecretKey::~SecretKey() { common::secure_wipe(bytes_.data(), bytes_.size()); }

CryptoResult<SecretKey> SecretKey::generate() {
    SecretKey key;
    if (auto filled = fill_random(key.bytes_); !filled) {
        return std::unexpected(filled.error());
    }
    return key;
}

common::SecretString SecretKey::to_display_string() const {
    const common::SecretString encoded = common::base32_encode_secret(bytes_);
    common::SecretString out(kPrefix);
    for (std::size_t i = 0; i < encoded.size(); i += kGroupSize) {
        out.push_back('-');
        // substr stops at the end of the text, so the last group may be short: 16 bytes give 26
        // characters, and the group at 24 has two.
        out.append(encoded.view().substr(i, kGroupSize));
    }
    return out;
}

CryptoResult<SecretKey> SecretKey::from_display_string(std::string_view text) {
    common::SecretString kept;
    kept.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole code point, so start to i is exactly its bytes.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Not UTF-8 at all: no reading of it can be a Secret Key.
            return std::unexpected(CryptoError::invalid_secret_key());
        }
        if (is_alphanumeric(c)) {
            kept.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    // Runs after the filter, so "A-3" passes, but no case is folded and "a3" is refused.
    if (kept.size() < kPrefix.size() || kept.view().substr(0, kPrefix.size()) != kPrefix) {
        return std::unexpected(CryptoError::invalid_secret_key());
    }
    auto decoded = common::base32_decode_unpadded_secret(kept.view().substr(kPrefix.size()));
    if (!decoded) {
        return std::unexpected(CryptoError::invalid_secret_key());
    }
    // Valid base32 can still be the wrong size: 24 characters decode to 15 bytes. first<kSize>()
    // below needs at least 16.
    if (decoded->size() != kSize) {
        return std::unexpected(CryptoError::invalid_key_length(kSize, decoded->size()));
    }
    return SecretKey(decoded->span().first<kSize>());
}

bool SecretKey::operator==(const SecretKey& other) const noexcept {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace corvane::crypto
