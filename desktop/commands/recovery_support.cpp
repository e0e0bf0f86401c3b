#include "desktop/commands/recovery_support.hpp"

#include <limits>

#include "common/encoding.hpp"
#include "crypto/hash.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop::commands {

// The same White_Space set the vault trims names with, so a code, a token and an
// e-mail are tidied alike everywhere.
std::string_view trim_unicode_whitespace(std::string_view text) {
    return vault::trim_white_space(text);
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
