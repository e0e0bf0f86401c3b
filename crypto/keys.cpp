#include "crypto/keys.hpp"

#include "common/random.hpp"
#include "crypto/master_key.hpp"

namespace corvane::crypto {

CryptoResult<Key32> random_key() {
    Key32 key;
    if (!common::fill_random(key.bytes())) {
        return std::unexpected(CryptoError::random_generation());
    }
    return key;
}

CryptoResult<Key32> open_sealed_key(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> blob) {
    auto plaintext = aead::decrypt(key, blob);  // SecretBytes: wiped on every path
    if (!plaintext) {
        return std::unexpected(plaintext.error());
    }
    return Key32::from_bytes(*plaintext);
}

CryptoResult<SymmetricKey> SymmetricKey::generate() { return key_as<SymmetricKey>(random_key()); }

CryptoResult<SealedBlob> SymmetricKey::encrypt_with(std::span<const std::uint8_t> key) const {
    return aead::encrypt(key, *this);
}

CryptoResult<SymmetricKey> SymmetricKey::decrypt_with(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> blob) {
    return key_as<SymmetricKey>(open_sealed_key(key, blob));
}

CryptoResult<VaultKey> VaultKey::generate() { return key_as<VaultKey>(random_key()); }

CryptoResult<SealedBlob> VaultKey::wrap(std::span<const std::uint8_t> master_key) const {
    auto kek = derive_vault_key_wrap_kek(master_key);
    if (!kek) {
        return std::unexpected(kek.error());
    }
    return aead::encrypt(*kek, *this);
}

CryptoResult<VaultKey> VaultKey::unwrap_from(std::span<const std::uint8_t> master_key,
                                             std::span<const std::uint8_t> sealed) {
    auto kek = derive_vault_key_wrap_kek(master_key);
    if (!kek) {
        return std::unexpected(kek.error());
    }
    return key_as<VaultKey>(open_sealed_key(*kek, sealed));
}

CryptoResult<ItemKey> ItemKey::generate() { return key_as<ItemKey>(random_key()); }

CryptoResult<SealedBlob> ItemKey::wrap(std::span<const std::uint8_t> vault_key) const {
    return aead::encrypt(vault_key, *this);
}

CryptoResult<ItemKey> ItemKey::unwrap_from(std::span<const std::uint8_t> vault_key,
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
