/*
 * Generates, seals and opens the typed keys of the hierarchy. The three types share two helpers:
 * random_key() makes the bytes and open_sealed_key() opens and length-checks a blob, after which
 * key_as gives the result its type. Sealing goes straight to aead::encrypt, except for the vault
 * key, whose KEK is derived from the master key first.
 */
#include "crypto/keys.hpp"

#include "crypto/kek.hpp"
#include "crypto/random.hpp"

namespace corvane::crypto {

CryptoResult<Key32> random_key() {
    Key32 key;
    // On failure the partly filled key is dropped, and its destructor zeroes it.
    if (auto filled = fill_random(key.bytes()); !filled) {
        return std::unexpected(filled.error());
    }
    return key;
}

CryptoResult<Key32> open_sealed_key(const Key32& key, std::span<const std::uint8_t> blob) {
    auto plaintext = aead::decrypt(key, blob);  // SecretBytes: wiped on every path
    if (!plaintext) {
        return std::unexpected(plaintext.error());
    }
    // Authentication proves who sealed the bytes, not that they are a key: a correctly sealed
    // 31-byte plaintext decrypts and is then refused here.
    return Key32::from_bytes(*plaintext);
}

CryptoResult<SymmetricKey> SymmetricKey::generate() { return key_as<SymmetricKey>(random_key()); }

CryptoResult<SealedBlob> SymmetricKey::encrypt_with(const Key32& key) const {
    return aead::encrypt(key, bytes());
}

CryptoResult<SymmetricKey> SymmetricKey::decrypt_with(const Key32& key,
                                                      std::span<const std::uint8_t> blob) {
    return key_as<SymmetricKey>(open_sealed_key(key, blob));
}

CryptoResult<VaultKey> VaultKey::generate() { return key_as<VaultKey>(random_key()); }

// The KEK is derived anew on each call and dropped at the end. unwrap_from must use the same
// derivation, or vault keys sealed here would no longer open.
CryptoResult<SealedBlob> VaultKey::wrap(const MasterKey& master_key) const {
    auto kek = derive_vault_key_wrap_kek(master_key);
    if (!kek) {
        return std::unexpected(kek.error());
    }
    return aead::encrypt(*kek, bytes());
}

CryptoResult<VaultKey> VaultKey::unwrap_from(const MasterKey& master_key,
                                             std::span<const std::uint8_t> sealed) {
    auto kek = derive_vault_key_wrap_kek(master_key);
    if (!kek) {
        return std::unexpected(kek.error());
    }
    return key_as<VaultKey>(open_sealed_key(*kek, sealed));
}

CryptoResult<ItemKey> ItemKey::generate() { return key_as<ItemKey>(random_key()); }

CryptoResult<SealedBlob> ItemKey::wrap(const VaultKey& vault_key) const {
    return aead::encrypt(vault_key, bytes());
}

CryptoResult<ItemKey> ItemKey::unwrap_from(const VaultKey& vault_key,
                                           std::span<const std::uint8_t> sealed) {
    return key_as<ItemKey>(open_sealed_key(vault_key, sealed));
}

CryptoResult<SealedBlob> ItemKey::encrypt(std::span<const std::uint8_t> plaintext) const {
    return aead::encrypt(*this, plaintext);
}

CryptoResult<common::SecretBytes> ItemKey::decrypt(std::span<const std::uint8_t> blob) const {
    return aead::decrypt(*this, blob);
}

}  // namespace corvane::crypto
