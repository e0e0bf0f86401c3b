// The 32-byte keys of the key hierarchy. Each type wipes itself when dropped; the
// distinct types keep a vault key from being passed where an item key belongs, and
// each wrap and unwrap takes the one parent its key is sealed under.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "common/secret.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto {

// The account symmetric key, sealed directly under the master key.
class SymmetricKey : public Key32 {
public:
    using Key32::Key32;
    SymmetricKey() = default;
    explicit SymmetricKey(Key32 key) noexcept : Key32(std::move(key)) {}

    [[nodiscard]] static CryptoResult<SymmetricKey> generate();
    // Seals these 32 bytes under `key` (the master key, or another 32-byte key such
    // as a new master key).
    [[nodiscard]] CryptoResult<SealedBlob> encrypt_with(const Key32& key) const;
    // Opens `blob` under `key`; a plaintext other than 32 bytes is InvalidKeyLength.
    [[nodiscard]] static CryptoResult<SymmetricKey> decrypt_with(
        const Key32& key, std::span<const std::uint8_t> blob);
};

// The vault key, sealed under the vault-key KEK derived from the master key.
class VaultKey : public Key32 {
public:
    using Key32::Key32;
    VaultKey() = default;
    explicit VaultKey(Key32 key) noexcept : Key32(std::move(key)) {}

    [[nodiscard]] static CryptoResult<VaultKey> generate();
    [[nodiscard]] CryptoResult<SealedBlob> wrap(const MasterKey& master_key) const;
    [[nodiscard]] static CryptoResult<VaultKey> unwrap_from(const MasterKey& master_key,
                                                            std::span<const std::uint8_t> sealed);
};

// One item's own key, sealed directly under the vault key; it seals the item JSON.
class ItemKey : public Key32 {
public:
    using Key32::Key32;
    ItemKey() = default;
    explicit ItemKey(Key32 key) noexcept : Key32(std::move(key)) {}

    [[nodiscard]] static CryptoResult<ItemKey> generate();
    [[nodiscard]] CryptoResult<SealedBlob> wrap(const VaultKey& vault_key) const;
    [[nodiscard]] static CryptoResult<ItemKey> unwrap_from(const VaultKey& vault_key,
                                                           std::span<const std::uint8_t> sealed);
    [[nodiscard]] CryptoResult<SealedBlob> encrypt(std::span<const std::uint8_t> plaintext) const;
    [[nodiscard]] CryptoResult<common::SecretBytes> decrypt(
        std::span<const std::uint8_t> blob) const;
};

// 32 fresh random bytes, or RandomGeneration.
[[nodiscard]] CryptoResult<Key32> random_key();

// Opens a sealed 32-byte key: Decryption passes through, another plaintext length is
// InvalidKeyLength (expected 32); the plaintext is wiped in both cases.
[[nodiscard]] CryptoResult<Key32> open_sealed_key(const Key32& key,
                                                  std::span<const std::uint8_t> blob);

}  // namespace corvane::crypto
