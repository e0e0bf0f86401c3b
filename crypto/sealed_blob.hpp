// The sealed blob: the one format of every encrypted byte string the system stores
// or sends. Layout (cannot change without breaking stored vaults and peers):
//   "CRE1" | version 0x01 | algorithm | nonce | ciphertext | 16-byte tag
// Algorithm 0x02 is XChaCha20-Poly1305 with a 24-byte nonce, the only one written;
// 0x01 is AES-256-GCM with a 12-byte nonce, still read. No associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/secret.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/key32.hpp"

namespace corvane::crypto {

using SealedBlob = std::vector<std::uint8_t>;

namespace aead {

inline constexpr std::uint8_t kMagic[4] = {'C', 'R', 'E', '1'};
inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::uint8_t kAlgorithmAes256Gcm = 0x01;
inline constexpr std::uint8_t kAlgorithmXChaCha20Poly1305 = 0x02;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kXChaChaNonceSize = 24;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// A blob written here is always kOverhead bytes longer than its plaintext.
inline constexpr std::size_t kOverhead = kHeaderSize + kXChaChaNonceSize + kTagSize;
inline constexpr std::size_t kMinAesGcmBlobSize = kHeaderSize + kAesGcmNonceSize + kTagSize;

// Seals `plaintext` under `key` with a fresh random nonce; a failing random source
// is RandomGeneration. A key to be sealed goes in as its bytes(), on purpose.
[[nodiscard]] CryptoResult<SealedBlob> encrypt(const Key32& key,
                                               std::span<const std::uint8_t> plaintext);

// Opens a blob of either algorithm. Every fault of the blob or the key is the same
// Decryption error, so a caller learns nothing about which check failed.
[[nodiscard]] CryptoResult<common::SecretBytes> decrypt(const Key32& key,
                                                        std::span<const std::uint8_t> blob);

}  // namespace aead
}  // namespace corvane::crypto
