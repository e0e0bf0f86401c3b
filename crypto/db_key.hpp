// The raw SQLCipher keys of the vault database: the current PBKDF2 key and the
// single-SHA-256 key of databases created before it, kept only to open and rekey
// those. The database handle takes only this type, so no other key of the
// hierarchy can key the file by mistake.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/key32.hpp"

namespace corvane::crypto {

// Both prefixes are part of every existing database's key.
inline constexpr std::string_view kDbKeySaltPrefix = "corvane-store-k02";
inline constexpr std::string_view kLegacyDbKeyPrefix = "corvane-store-k01";

class DatabaseKey : public Key32 {
public:
    using Key32::Key32;
    DatabaseKey() = default;
    explicit DatabaseKey(Key32 key) noexcept : Key32(std::move(key)) {}
};

// PBKDF2-HMAC-SHA256: password = master password then Secret Key bytes, salt =
// prefix then e-mail, 600,000 iterations.
[[nodiscard]] DatabaseKey derive_db_key(std::string_view password,
                                        std::span<const std::uint8_t> secret_key,
                                        std::string_view email);
// SHA-256 over prefix, e-mail, master password and Secret Key, with no separators.
[[nodiscard]] DatabaseKey derive_db_key_legacy(std::string_view password,
                                               std::span<const std::uint8_t> secret_key,
                                               std::string_view email);

}  // namespace corvane::crypto
