// The key-encryption keys derived from the master key: HKDF-SHA256 with no salt
// and a fixed label each. They are recomputed on every use and never stored.
#pragma once

#include <utility>

#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"

namespace corvane::crypto {

// These labels cannot change without orphaning every wrapped vault and sharing key.
inline constexpr char kVaultKeyWrapInfo[] = "corvane:vault-key-wrap:v1";
inline constexpr char kShareSecretKeyWrapInfo[] = "corvane:share-sk-wrap:v1";

class KeyEncryptionKey : public Key32 {
public:
    using Key32::Key32;
    KeyEncryptionKey() = default;
    explicit KeyEncryptionKey(Key32 key) noexcept : Key32(std::move(key)) {}
};

// The key the vault key is sealed under (VaultKey::wrap does this itself).
[[nodiscard]] CryptoResult<KeyEncryptionKey> derive_vault_key_wrap_kek(const MasterKey& master_key);
// The key the two sharing secret keys are sealed under.
[[nodiscard]] CryptoResult<KeyEncryptionKey> derive_share_sk_wrap_kek(const MasterKey& master_key);

}  // namespace corvane::crypto
