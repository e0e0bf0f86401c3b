// The sealed attachment format. A fresh 32-byte attachment key per attachment, sealed
// under the vault key; each run of kAttachmentPlainChunkBytes of the content sealed
// under the attachment key, so that a full sealed chunk is exactly
// kMaxAttachmentChunkBytes. Stored files and peers depend on this layout.
//
// Two forms, told apart by what the vault key seals, which a service cannot forge:
// - legacy: the key alone (32 bytes); the file's name and the chunks sealed with no
//   associated data. Still opened, since services and other devices hold them.
// - bound (written now): kBoundForm then the key (33 bytes). The name record seals
//   the item id, the size, the chunk count and the name, and each chunk is bound by
//   associated data to the attachment id, its index and the chunk count, so that a
//   service can neither move, drop, reorder nor resize what it stores.
// These layouts cannot change without breaking stored attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/uuid.hpp"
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

// The first byte of a bound form's sealed key.
inline constexpr std::uint8_t kBoundForm = 0x02;

inline constexpr std::string_view kRecordAltered =
    "Attachment record was altered: its item, size or chunk count is not the one sealed "
    "with it";
inline constexpr std::string_view kChunkAltered =
    "Attachment chunk was altered, moved or taken from another attachment";

enum class Form : std::uint8_t { Legacy, Bound };

struct AttachmentKey {
    crypto::Key32 key;
    Form form = Form::Legacy;
};

// What an upload sends: the sealed key and record, and what each chunk is sealed from
// once the service has named the attachment (see seal_chunk): the plaintext, unless the
// caller hands each chunk's piece in itself.
struct SealedUpload {
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    crypto::SealedBlob enc_attachment_key;
    crypto::SealedBlob filename_encrypted;
    crypto::Key32 key;
    common::SecretBytes plaintext;
};

// Seals the record of `plaintext` named `name` for `item_id` in the bound form, under a
// fresh attachment key itself sealed under `vault_key`; keeps the plaintext for the
// chunks.
CoreResult<SealedUpload> seal(common::SecretBytes plaintext, std::string_view name,
                              const common::Uuid& item_id, const crypto::VaultKey& vault_key);
// The same for a content of `size_bytes` that the caller keeps, and hands in a piece at a
// time (seal_piece).
CoreResult<SealedUpload> seal_record(std::int64_t size_bytes, std::string_view name,
                                     const common::Uuid& item_id,
                                     const crypto::VaultKey& vault_key);

// Chunk `index` of a sealed upload, bound to the attachment id the service gave it.
CoreResult<std::vector<std::uint8_t>> seal_chunk(const SealedUpload& upload,
                                                 const common::Uuid& attachment_id,
                                                 std::int32_t index);
// Where chunk `index`'s piece lies in the content, and how long it is.
struct PieceSpan {
    std::uint64_t offset = 0;
    std::size_t length = 0;
};
PieceSpan piece_of(std::int64_t size_bytes, std::int32_t index);
// Chunk `index` sealed from `piece`, which must be that chunk's piece of the content.
CoreResult<std::vector<std::uint8_t>> seal_piece(const SealedUpload& upload,
                                                 const common::Uuid& attachment_id,
                                                 std::int32_t index,
                                                 std::span<const std::uint8_t> piece);

// The sealed attachment key opened under the vault key, with its form: the crypto
// failure when it does not open, internal "decrypted attachment_key size mismatch" when
// it is neither form.
CoreResult<AttachmentKey> open_attachment_key(const crypto::VaultKey& vault_key,
                                              std::span<const std::uint8_t> sealed);

// The opened record: the name, and for the bound form what was sealed with it.
struct OpenedRecord {
    std::string filename;
    struct Sealed {
        common::Uuid item_id;
        std::int64_t size_bytes = 0;
        std::int32_t chunk_count = 0;
    };
    std::optional<Sealed> sealed;
};

// The sealed record opened under the attachment key: the crypto failure when it does
// not open, internal "filename utf-8 decode failed" when the name is no UTF-8 text,
// kRecordAltered when a bound record is too short to hold its fields.
CoreResult<OpenedRecord> open_record(const AttachmentKey& key,
                                     std::span<const std::uint8_t> sealed);

// kRecordAltered (invalid_argument) unless a bound record's sealed item, size and count
// are those the service states.
CoreResult<void> check_record(const OpenedRecord& record, const common::Uuid& item_id,
                              std::int64_t size_bytes, std::int32_t chunk_count);

// Chunk `index` of `chunk_count` of the attachment `attachment_id`, opened under its
// key: invalid_input "Attachment chunk is too large" above kMaxAttachmentChunkBytes;
// for the legacy form the crypto failure when it does not open, and the same "too large"
// when it opens to more than a piece (kAttachmentPlainChunkBytes); for the bound form
// kChunkAltered (invalid_argument).
CoreResult<common::SecretBytes> open_chunk(const AttachmentKey& key,
                                           const common::Uuid& attachment_id, std::int32_t index,
                                           std::int32_t chunk_count,
                                           std::span<const std::uint8_t> sealed);

// As open_chunk, straight into `out`, the chunk's place in the plaintext, for a chunk whose
// plaintext fills exactly that place and is sealed as chunks are sealed now: false, with
// nothing opened, for any other (open_chunk opens it then, as it always has).
CoreResult<bool> open_chunk_into(const AttachmentKey& key, const common::Uuid& attachment_id,
                                 std::int32_t index, std::int32_t chunk_count,
                                 std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// invalid_input "Invalid attachment size or chunk count" unless the size is at most
// 25 MiB, the count at most 26 and exactly one of them is not zero or neither is
// (both compared unsigned, so negatives fail).
CoreResult<void> validate_download_shape(std::int64_t size_bytes, std::int32_t chunk_count);

// A crypto failure as the interface has always been told it: a seal that does not
// open is "wrong_password", anything else internal, each with the crypto text.
CoreError crypto_refusal(const crypto::CryptoError& error);

}  // namespace corvane::core::attachments
