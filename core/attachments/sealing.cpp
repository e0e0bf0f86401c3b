/*
 * Turns a file's content and name into sealed blobs for an upload and opens those blobs again on a
 * download. An upload calls seal or seal_record first, which draws the attachment key and fixes
 * the size and chunk count; seal_chunk or seal_piece follows once the attachment id is known,
 * since each chunk is bound to it. A download starts with open_attachment_key, whose form decides
 * how the record and the chunks are opened; open_record and check_record then compare what was
 * sealed with what is stated, and open_chunk or open_chunk_into yields the pieces. No state is
 * kept between calls.
 */
#include "core/attachments/sealing.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "crypto/bound_blob.hpp"
#include "crypto/random.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::attachments {

namespace {

constexpr std::size_t kPlainChunk = sync_protocol::kAttachmentPlainChunkBytes;
constexpr std::size_t kSealedChunk = sync_protocol::kMaxAttachmentChunkBytes;

// Bound record: item id (16) | size (8, big-endian) | chunk count (4, big-endian) | name.
constexpr std::size_t kRecordFields = 16 + 8 + 4;
// Associated data for sealing a record and for opening it, so both calls need the same bytes. As
// it differs from kChunkContext, a sealed chunk does not open as a record although both are under
// one key.
constexpr std::string_view kRecordContext = "corvane attachment record 2";
// Chunk associated data: context | attachment id (16) | index (4) | count (4).
constexpr std::string_view kChunkContext = "corvane attachment chunk 2";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends the low `bytes` bytes of the value, highest first: 0x0102 with bytes = 4 is shifted by
// 24, 16, 8 and 0 and gives 00 00 01 02. The shift must be signed, since the loop ends when it
// reaches -8.
template <class Out>
void put_big_endian(Out& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads back what put_big_endian wrote. The input may be at most 8 bytes, as more would push the
// first ones out of the value.
std::uint64_t get_big_endian(std::span<const std::uint8_t> in) {
    std::uint64_t value = 0;
    for (const auto b : in) value = (value << 8) | b;
    return value;
}

// Sealing and opening must build these bytes identically. Every field has a fixed width, so two
// different triples cannot give the same bytes: index 1 of 3 ends in 00 00 00 01 00 00 00 03.
std::vector<std::uint8_t> chunk_binding(const common::Uuid& attachment_id, std::int32_t index,
                                        std::int32_t chunk_count) {
    std::vector<std::uint8_t> ad;
    ad.reserve(kChunkContext.size() + attachment_id.bytes.size() + 8);
    ad.insert(ad.end(), kChunkContext.begin(), kChunkContext.end());
    ad.insert(ad.end(), attachment_id.bytes.begin(), attachment_id.bytes.end());
    put_big_endian(ad, static_cast<std::uint32_t>(index), 4);
    put_big_endian(ad, static_cast<std::uint32_t>(chunk_count), 4);
    return ad;
}

CoreResult<std::string> valid_name(std::span<const std::uint8_t> bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!common::is_valid_utf8(text))
        return std::unexpected(CoreError::other("filename utf-8 decode failed"));
    return text;
}

}  // namespace

CoreError crypto_refusal(const crypto::CryptoError& error) {
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (error.kind) {
        case crypto::CryptoErrorKind::Decryption:
        case crypto::CryptoErrorKind::InvalidMasterPassword:
            return CoreError::wrong_password(error.message());
        case crypto::CryptoErrorKind::KeyDerivation:
        case crypto::CryptoErrorKind::Encryption:
        case crypto::CryptoErrorKind::InvalidSecretKey:
        case crypto::CryptoErrorKind::InvalidKeyLength:
        case crypto::CryptoErrorKind::RandomGeneration:
            break;
    }
    return CoreError::other(error.message());
}

CoreResult<SealedUpload> seal_record(std::int64_t size_bytes, std::string_view name,
                                     const common::Uuid& item_id,
                                     const crypto::VaultKey& vault_key) {
    SealedUpload out;
    // The key is filled before anything is sealed, so a failed draw returns with no blob made
    // under an unfilled key.
    if (!crypto::fill_random(out.key.bytes()))
        return std::unexpected(CoreError::other("RNG failed"));
    const auto size = static_cast<std::uint64_t>(size_bytes);
    out.size_bytes = size_bytes;
    // Rounds up: 0 bytes give 0 chunks, 1,048,530 give 1 and 1,048,531 give 2.
    out.chunk_count = static_cast<std::int32_t>((size + kPlainChunk - 1) / kPlainChunk);

    // Holds the raw attachment key behind its form byte, hence SecretBytes and not a plain vector.
    common::SecretBytes key_record;
    key_record.append(std::span<const std::uint8_t>(&kBoundForm, 1));
    key_record.append(out.key.bytes());
    auto sealed_key = crypto::aead::encrypt(vault_key, key_record.span());
    if (!sealed_key) return std::unexpected(crypto_refusal(sealed_key.error()));
    out.enc_attachment_key = std::move(*sealed_key);

    // open_record reads these fields at fixed offsets: the item id at 0, the size at 16, the count
    // at 24 and the name from 28 to the end. The name goes last because its length is not stored.
    std::vector<std::uint8_t> record(item_id.bytes.begin(), item_id.bytes.end());
    put_big_endian(record, size, 8);
    put_big_endian(record, static_cast<std::uint32_t>(out.chunk_count), 4);
    const auto name_bytes = bytes_of(name);
    record.insert(record.end(), name_bytes.begin(), name_bytes.end());
    auto sealed_record = crypto::aead::encrypt_bound(out.key, record, bytes_of(kRecordContext));
    if (!sealed_record) return std::unexpected(crypto_refusal(sealed_record.error()));
    out.filename_encrypted = std::move(*sealed_record);
    return out;
}

CoreResult<SealedUpload> seal(common::SecretBytes plaintext, std::string_view name,
                              const common::Uuid& item_id, const crypto::VaultKey& vault_key) {
    // The size is read here, before the plaintext is moved away below, and the move happens only
    // if the record was sealed.
    auto out = seal_record(static_cast<std::int64_t>(plaintext.size()), name, item_id, vault_key);
    if (out) out->plaintext = std::move(plaintext);
    return out;
}

// A length of 0 means there is no such chunk. For 1,048,540 bytes, index 1 gives offset 1,048,530
// and length 10, while index 2 starts past the end and gives length 0.
PieceSpan piece_of(std::int64_t size_bytes, std::int32_t index) {
    const auto size = static_cast<std::uint64_t>(size_bytes);
    const std::uint64_t at = static_cast<std::uint64_t>(index) * kPlainChunk;
    // The signs are tested on the original arguments: a negative size turns into a huge unsigned
    // one, which the comparison with the offset would let through.
    if (index < 0 || size_bytes < 0 || at >= size) return {.offset = at, .length = 0};
    return {.offset = at,
            .length = static_cast<std::size_t>(std::min<std::uint64_t>(kPlainChunk, size - at))};
}

CoreResult<std::vector<std::uint8_t>> seal_piece(const SealedUpload& upload,
                                                 const common::Uuid& attachment_id,
                                                 std::int32_t index,
                                                 std::span<const std::uint8_t> piece) {
    const PieceSpan span = piece_of(upload.size_bytes, index);
    // The piece must have exactly the length that piece_of derives, or the chunks would no longer
    // add up to the sealed size. An empty content has no chunk, so each index is refused for it.
    if (index < 0 || index >= upload.chunk_count || span.length == 0 || piece.size() != span.length)
        return std::unexpected(CoreError::other("chunk index out of range"));
    auto sealed = crypto::aead::encrypt_bound(
        upload.key, piece, chunk_binding(attachment_id, index, upload.chunk_count));
    if (!sealed) return std::unexpected(crypto_refusal(sealed.error()));
    return std::move(*sealed);
}

CoreResult<std::vector<std::uint8_t>> seal_chunk(const SealedUpload& upload,
                                                 const common::Uuid& attachment_id,
                                                 std::int32_t index) {
    const PieceSpan span = piece_of(upload.size_bytes, index);
    // An upload made by seal_record carries no plaintext and stops here; its pieces go to
    // seal_piece directly.
    if (span.length == 0 || span.offset + span.length > upload.plaintext.size())
        return std::unexpected(CoreError::other("chunk index out of range"));
    return seal_piece(
        upload, attachment_id, index,
        upload.plaintext.span().subspan(static_cast<std::size_t>(span.offset), span.length));
}

CoreResult<AttachmentKey> open_attachment_key(const crypto::VaultKey& vault_key,
                                              std::span<const std::uint8_t> sealed) {
    auto opened = crypto::aead::decrypt(vault_key, sealed);
    if (!opened) return std::unexpected(crypto_refusal(opened.error()));
    const std::span<const std::uint8_t> bytes(opened->data(), opened->size());
    // The length alone marks the legacy form, at 32 bytes. A 33-byte key counts as bound only with
    // kBoundForm in front, and any other opened value is refused, not guessed at.
    if (bytes.size() == crypto::Key32::size())
        return AttachmentKey{.key = crypto::Key32(bytes.first<32>()), .form = Form::Legacy};
    if (bytes.size() == crypto::Key32::size() + 1 && bytes[0] == kBoundForm)
        return AttachmentKey{.key = crypto::Key32(bytes.subspan<1, 32>()), .form = Form::Bound};
    return std::unexpected(CoreError::other("decrypted attachment_key size mismatch"));
}

CoreResult<OpenedRecord> open_record(const AttachmentKey& key,
                                     std::span<const std::uint8_t> sealed) {
    if (key.form == Form::Legacy) {
        auto name = crypto::aead::decrypt(key.key, sealed);
        if (!name) return std::unexpected(crypto_refusal(name.error()));
        auto text = valid_name(name->span());
        if (!text) return std::unexpected(std::move(text.error()));
        // The empty `sealed` tells check_record that there is nothing to compare, so it accepts a
        // legacy record with whatever size and count are stated.
        return OpenedRecord{.filename = std::move(*text), .sealed = std::nullopt};
    }
    auto record = crypto::aead::decrypt_bound(key.key, sealed, bytes_of(kRecordContext));
    if (!record) return std::unexpected(crypto_refusal(record.error()));
    const std::span<const std::uint8_t> bytes(record->data(), record->size());
    // Must come before the fixed offsets are read. A record of exactly 28 bytes passes and has an
    // empty name.
    if (bytes.size() < kRecordFields)
        return std::unexpected(CoreError::invalid_argument(std::string(kRecordAltered)));
    OpenedRecord::Sealed fields;
    std::copy_n(bytes.begin(), 16, fields.item_id.bytes.begin());
    fields.size_bytes = static_cast<std::int64_t>(get_big_endian(bytes.subspan(16, 8)));
    fields.chunk_count = static_cast<std::int32_t>(get_big_endian(bytes.subspan(24, 4)));
    auto text = valid_name(bytes.subspan(kRecordFields));
    if (!text) return std::unexpected(std::move(text.error()));
    return OpenedRecord{.filename = std::move(*text), .sealed = fields};
}

CoreResult<void> check_record(const OpenedRecord& record, const common::Uuid& item_id,
                              std::int64_t size_bytes, std::int32_t chunk_count) {
    if (!record.sealed) return {};
    if (record.sealed->item_id != item_id || record.sealed->size_bytes != size_bytes ||
        record.sealed->chunk_count != chunk_count)
        return std::unexpected(CoreError::invalid_argument(std::string(kRecordAltered)));
    return {};
}

CoreResult<common::SecretBytes> open_chunk(const AttachmentKey& key,
                                           const common::Uuid& attachment_id, std::int32_t index,
                                           std::int32_t chunk_count,
                                           std::span<const std::uint8_t> sealed) {
    // Tested on the sealed length, so an oversized answer is refused before any decryption.
    if (sealed.size() > kSealedChunk)
        return std::unexpected(CoreError::invalid_argument("Attachment chunk is too large"));
    if (key.form == Form::Legacy) {
        auto piece = crypto::aead::decrypt(key.key, sealed);
        if (!piece) return std::unexpected(crypto_refusal(piece.error()));
        // Any blob under the key opens here, and the older cipher's shorter seal fits up to
        // 12 bytes more than a piece into a sealed chunk: no chunk of the format holds them,
        // and the download places each chunk on the premise that none runs into the next.
        if (piece->size() > kPlainChunk)
            return std::unexpected(CoreError::invalid_argument("Attachment chunk is too large"));
        return std::move(*piece);
    }
    auto piece = crypto::aead::decrypt_bound(key.key, sealed,
                                             chunk_binding(attachment_id, index, chunk_count));
    // A failed open here can also mean a wrong id, index or count, so the caller gets
    // kChunkAltered and not the crypto text about a wrong password.
    if (!piece) return std::unexpected(CoreError::invalid_argument(std::string(kChunkAltered)));
    return std::move(*piece);
}

CoreResult<bool> open_chunk_into(const AttachmentKey& key, const common::Uuid& attachment_id,
                                 std::int32_t index, std::int32_t chunk_count,
                                 std::span<const std::uint8_t> sealed,
                                 std::span<std::uint8_t> out) {
    if (sealed.size() > kSealedChunk)
        return std::unexpected(CoreError::invalid_argument("Attachment chunk is too large"));
    // The length alone does not identify the cipher: an older seal of 12 bytes more than a full
    // piece is as long as a current seal of a full piece. The algorithm byte decides, and the test
    // for more than 5 bytes has to precede reading it.
    const bool current = sealed.size() == crypto::aead::kOverhead + out.size() &&
                         sealed.size() > 5 &&
                         sealed[5] == crypto::aead::kAlgorithmXChaCha20Poly1305;
    if (!current) return false;
    // Legacy chunks were sealed without associated data, which an empty vector stands for.
    const auto ad = key.form == Form::Legacy ? std::vector<std::uint8_t>{}
                                             : chunk_binding(attachment_id, index, chunk_count);
    if (auto opened = crypto::aead::decrypt_bound_into(key.key, sealed, ad, out); !opened) {
        if (key.form == Form::Legacy) return std::unexpected(crypto_refusal(opened.error()));
        return std::unexpected(CoreError::invalid_argument(std::string(kChunkAltered)));
    }
    return true;
}

CoreResult<void> validate_download_shape(std::int64_t size_bytes, std::int32_t chunk_count) {
    const auto size = static_cast<std::uint64_t>(size_bytes);
    const auto count = static_cast<std::uint32_t>(chunk_count);
    // The count is not derived from the size here, so 10 bytes in 26 chunks pass; for the bound
    // form check_record compares both with the sealed values.
    if (size > static_cast<std::uint64_t>(kMaxAttachmentPlainBytes) ||
        count > static_cast<std::uint32_t>(kMaxAttachmentChunks) || (size == 0) != (count == 0))
        return std::unexpected(
            CoreError::invalid_argument("Invalid attachment size or chunk count"));
    return {};
}

}  // namespace corvane::core::attachments
