#include "desktop/commands/recovery_support.hpp"

#include <limits>

#include "common/encoding.hpp"
#include "crypto/hash.hpp"

namespace corvane::desktop::commands {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; a byte that starts no valid
// sequence counts as one non-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return {0xFFFD, 1};
    }
    if (i + length > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0u) != 0x80u) return {0xFFFD, 1};
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back to the start of the last character: at most three continuation bytes.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u)
            --start;
        const auto [c, length] = decode_at(text, start);
        if (start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string normalize_account_email(std::string_view text) {
    std::string email(trim_unicode_whitespace(text));
    for (char& c : email) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return email;
}

std::string doubled_hash_hex(const crypto::Key32& hash) {
    const std::string hex = common::hex_encode(hash.bytes());
    const crypto::Key32 doubled = crypto::sha256({crypto::as_bytes(hex)});
    return common::hex_encode(doubled.bytes());
}

std::optional<std::int32_t> read_int32_member(const common::json::Value& object,
                                              std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value < kMin || value > kMax) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    return std::nullopt;
}

AppError crypto_failure(std::string_view prefix, const crypto::CryptoError& error) {
    return AppError::internal(std::string(prefix) + error.message());
}

bool is_retryable_factor_failure(const AppError& error) {
    return error.code() == AppErrorCode::WrongPassword ||
           error.code() == AppErrorCode::RateLimited || error.code() == AppErrorCode::NetworkError;
}

}  // namespace corvane::desktop::commands
