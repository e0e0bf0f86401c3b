// The raw SQLCipher keys of the vault database: the current PBKDF2 key and the
// single-SHA-256 key of databases created before it, kept only to open and rekey
// those.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/key32.hpp"

namespace corvane::crypto {

// Both prefixes are part of every existing database's key.
inline constexpr std::string_view kDbKeySaltPrefix = "corvane-store-k02";
inline constexpr std::string_view kLegacyDbKeyPrefix = "corvane-store-k01";

// PBKDF2-HMAC-SHA256: password = master password then Secret Key bytes, salt =
// prefix then e-mail, 600,000 iterations.
Key32 derive_db_key(std::string_view password, std::span<const std::uint8_t> secret_key,
                    std::string_view email);
// SHA-256 over prefix, e-mail, master password and Secret Key, with no separators.
Key32 derive_db_key_legacy(std::string_view password, std::span<const std::uint8_t> secret_key,
                           std::string_view email);

}  // namespace corvane::crypto
