// The key-encryption keys derived from the master key. They are recomputed on
// every use and never stored.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/key32.hpp"

namespace corvane::crypto {

// These labels cannot change without orphaning every wrapped vault and sharing key.
inline constexpr char kVaultKeyWrapInfo[] = "corvane:vault-key-wrap:v1";
inline constexpr char kShareSecretKeyWrapInfo[] = "corvane:share-sk-wrap:v1";

CryptoResult<Key32> derive_vault_key_wrap_kek(std::span<const std::uint8_t> master_key);
CryptoResult<Key32> derive_share_sk_wrap_kek(std::span<const std::uint8_t> master_key);

}  // namespace corvane::crypto
