// The 32-byte keys of the key hierarchy. Each type wipes itself when dropped; the
// distinct types keep a vault key from being passed where an item key belongs.
#pragma once

#include <cstdint>
#include <span>

#include "common/secret.hpp"
#include "crypto/aead.hpp"
#include "crypto/key32.hpp"

namespace corvane::crypto {

// The account symmetric key, sealed directly under the master key.
class SymmetricKey : public Key32 {
public:
    using Key32::Key32;
    SymmetricKey() = default;
    explicit SymmetricKey(Key32 key) noexcept : Key32(std::move(key)) {}

    static CryptoResult<SymmetricKey> generate();
    // Seals these 32 bytes under `key`.
    CryptoResult<SealedBlob> encrypt_with(std::span<const std::uint8_t> key) const;
    // Opens `blob` under `key`; a plaintext other than 32 bytes is InvalidKeyLength.
    static CryptoResult<SymmetricKey> decrypt_with(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> blob);
};

// The vault key, sealed under the vault-key KEK derived from the master key.
class VaultKey : public Key32 {
public:
    using Key32::Key32;
    VaultKey() = default;
    explicit VaultKey(Key32 key) noexcept : Key32(std::move(key)) {}

    static CryptoResult<VaultKey> generate();
    CryptoResult<SealedBlob> wrap(std::span<const std::uint8_t> master_key) const;
    static CryptoResult<VaultKey> unwrap_from(std::span<const std::uint8_t> master_key,
                                              std::span<const std::uint8_t> sealed);
};

// One item's own key, sealed directly under the vault key; it seals the item JSON.
class ItemKey : public Key32 {
public:
    using Key32::Key32;
    ItemKey() = default;
    explicit ItemKey(Key32 key) noexcept : Key32(std::move(key)) {}

    static CryptoResult<ItemKey> generate();
    CryptoResult<SealedBlob> wrap(std::span<const std::uint8_t> vault_key) const;
    static CryptoResult<ItemKey> unwrap_from(std::span<const std::uint8_t> vault_key,
                                             std::span<const std::uint8_t> sealed);
    CryptoResult<SealedBlob> encrypt(std::span<const std::uint8_t> plaintext) const;
    CryptoResult<common::SecretBytes> decrypt(std::span<const std::uint8_t> blob) const;
};

// Re-types a plain key result as one of the key types above.
template <class K>
CryptoResult<K> key_as(CryptoResult<Key32> result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return K(std::move(*result));
}

// 32 fresh random bytes, or RandomGeneration.
CryptoResult<Key32> random_key();

// Opens a sealed 32-byte key: Decryption passes through, another plaintext length is
// InvalidKeyLength (expected 32); the plaintext is wiped in both cases.
CryptoResult<Key32> open_sealed_key(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> blob);

}  // namespace corvane::crypto
