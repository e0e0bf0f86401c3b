// The sealed attachment format. A fresh 32-byte attachment key per attachment, sealed
// under the vault key; the file's name and each run of kAttachmentPlainChunkBytes of
// its content sealed under the attachment key (no associated data), so that a full
// sealed chunk is exactly kMaxAttachmentChunkBytes. Stored files and peers depend on
// this layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/key32.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::core::attachments {

// The largest plaintext an attachment holds (25 MiB): 26 chunks, the last of
// 1,150 bytes.
inline constexpr std::int64_t kMaxAttachmentPlainBytes = 26'214'400;
inline constexpr std::int32_t kMaxAttachmentChunks = 26;

// What an upload sends: the sealed key and name, and the sealed chunks.
struct SealedUpload {
    std::int64_t size_bytes = 0;
    crypto::SealedBlob enc_attachment_key;
    crypto::SealedBlob filename_encrypted;
    std::vector<std::vector<std::uint8_t>> chunks;
};

// Seals `plaintext` named `name` under a fresh attachment key, itself sealed under
// `vault_key`.
CoreResult<SealedUpload> seal(std::span<const std::uint8_t> plaintext, std::string_view name,
                              const crypto::VaultKey& vault_key);

// The sealed attachment key opened under the vault key: the crypto failure when it
// does not open, internal "decrypted attachment_key size mismatch" when it does not
// hold 32 bytes.
CoreResult<crypto::Key32> open_attachment_key(const crypto::VaultKey& vault_key,
                                              std::span<const std::uint8_t> sealed);

// The sealed name opened under the attachment key: the crypto failure when it does
// not open, internal "filename utf-8 decode failed" when it is no UTF-8 text.
CoreResult<std::string> open_name(const crypto::Key32& key, std::span<const std::uint8_t> sealed);

// One downloaded chunk opened under the attachment key: invalid_input "Attachment
// chunk is too large" above kMaxAttachmentChunkBytes, else the crypto failure when it
// does not open.
CoreResult<common::SecretBytes> open_chunk(const crypto::Key32& key,
                                           std::span<const std::uint8_t> sealed);

// invalid_input "Invalid attachment size or chunk count" unless the size is at most
// 25 MiB, the count at most 26 and exactly one of them is not zero or neither is
// (both compared unsigned, so negatives fail).
CoreResult<void> validate_download_shape(std::int64_t size_bytes, std::int32_t chunk_count);

// A crypto failure as the interface has always been told it: a seal that does not
// open is "wrong_password", anything else internal, each with the crypto text.
CoreError crypto_refusal(const crypto::CryptoError& error);

}  // namespace corvane::core::attachments
