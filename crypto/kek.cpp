/*
 * Derives both wrapping keys from the same master key; only the label passed to HKDF differs, and
 * that alone keeps them distinct.
 */
#include "crypto/kek.hpp"

#include "crypto/hash.hpp"

namespace corvane::crypto {

CryptoResult<KeyEncryptionKey> derive_vault_key_wrap_kek(const MasterKey& master_key) {
    return key_as<KeyEncryptionKey>(hkdf_sha256_key(master_key.bytes(), kVaultKeyWrapInfo));
}

CryptoResult<KeyEncryptionKey> derive_share_sk_wrap_kek(const MasterKey& master_key) {
    return key_as<KeyEncryptionKey>(hkdf_sha256_key(master_key.bytes(), kShareSecretKeyWrapInfo));
}

}  // namespace corvane::crypto
