// Sealed blobs bound to their place: the one sealed-blob format (sealed_blob.hpp), with
// associated data that is authenticated but never stored, so that a blob opens only
// where its opener supplies the very same bytes (an attachment chunk at its index in
// its attachment, say).
#pragma once

#include <span>

#include "common/secret.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/key32.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto::aead {

// As encrypt(), binding `associated_data`.
[[nodiscard]] CryptoResult<SealedBlob> encrypt_bound(const Key32& key,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data);

// As decrypt(), for a blob bound to `associated_data`: any other bytes (none included)
// are the same Decryption error as a wrong key.
[[nodiscard]] CryptoResult<common::SecretBytes> decrypt_bound(
    const Key32& key, std::span<const std::uint8_t> blob,
    std::span<const std::uint8_t> associated_data);

// As decrypt_bound(), writing the plaintext straight into `out`, for a blob of the
// algorithm written now whose plaintext is exactly `out.size()` bytes. Any other blob is the
// same Decryption error, and `out` is zeroed whenever it fails.
[[nodiscard]] CryptoResult<void> decrypt_bound_into(const Key32& key,
                                                    std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> associated_data,
                                                    std::span<std::uint8_t> out);

}  // namespace corvane::crypto::aead
