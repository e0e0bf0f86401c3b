/*
 * Both derivations take the same three inputs but order and hash them differently, so one account
 * has two unrelated keys.
 */
#include "crypto/db_key.hpp"

#include "common/secret.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"

namespace corvane::crypto {

DatabaseKey derive_db_key(std::string_view password, std::span<const std::uint8_t> secret_key,
                          std::string_view email) {
    common::SecretBytes input(as_bytes(password));
    // The Secret Key must follow the password, as existing databases were keyed with this byte
    // order.
    input.append(secret_key);
    std::vector<std::uint8_t> salt(kDbKeySaltPrefix.begin(), kDbKeySaltPrefix.end());
    salt.insert(salt.end(), email.begin(), email.end());
    DatabaseKey out;
    pbkdf2_hmac_sha256(input, salt, kPbkdf2Iterations, out.bytes());
    return out;
}

DatabaseKey derive_db_key_legacy(std::string_view password,
                                 std::span<const std::uint8_t> secret_key, std::string_view email) {
    // Here the e-mail is hashed with the secrets instead of going into a salt.
    return DatabaseKey(
        sha256({as_bytes(kLegacyDbKeyPrefix), as_bytes(email), as_bytes(password), secret_key}));
}

}  // namespace corvane::crypto
