/*
 * Derives the two wrapping keys from the master key's bytes with HKDF-SHA256, each under its own
 * info label.
 */
#include "crypto/master_key.hpp"

#include "crypto/hash.hpp"

namespace corvane::crypto {

CryptoResult<Key32> derive_vault_key_wrap_kek(std::span<const std::uint8_t> master_key) {
    return hkdf_sha256_key(master_key, kVaultKeyWrapInfo);
}

CryptoResult<Key32> derive_share_sk_wrap_kek(std::span<const std::uint8_t> master_key) {
    return hkdf_sha256_key(master_key, kShareSecretKeyWrapInfo);
}

}  // namespace corvane::crypto
