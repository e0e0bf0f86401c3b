#include "core/attachments/sealing.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "crypto/random.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::attachments {

namespace {

constexpr std::size_t kPlainChunk = sync_protocol::kAttachmentPlainChunkBytes;
constexpr std::size_t kSealedChunk = sync_protocol::kMaxAttachmentChunkBytes;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CoreError crypto_refusal(const crypto::CryptoError& error) {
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

CoreResult<SealedUpload> seal(std::span<const std::uint8_t> plaintext, std::string_view name,
                              const crypto::VaultKey& vault_key) {
    crypto::Key32 key;
    if (!crypto::fill_random(key.bytes())) return std::unexpected(CoreError::other("RNG failed"));
    SealedUpload out;
    out.size_bytes = static_cast<std::int64_t>(plaintext.size());
    auto sealed_key = crypto::aead::encrypt(vault_key, key.bytes());
    if (!sealed_key) return std::unexpected(crypto_refusal(sealed_key.error()));
    out.enc_attachment_key = std::move(*sealed_key);
    auto sealed_name = crypto::aead::encrypt(key, bytes_of(name));
    if (!sealed_name) return std::unexpected(crypto_refusal(sealed_name.error()));
    out.filename_encrypted = std::move(*sealed_name);
    out.chunks.reserve((plaintext.size() + kPlainChunk - 1) / kPlainChunk);
    for (std::size_t at = 0; at < plaintext.size(); at += kPlainChunk) {
        auto sealed = crypto::aead::encrypt(
            key, plaintext.subspan(at, std::min(kPlainChunk, plaintext.size() - at)));
        if (!sealed) return std::unexpected(crypto_refusal(sealed.error()));
        out.chunks.push_back(std::move(*sealed));
    }
    return out;  // the key is wiped as it goes
}

CoreResult<crypto::Key32> open_attachment_key(const crypto::VaultKey& vault_key,
                                              std::span<const std::uint8_t> sealed) {
    auto opened = crypto::aead::decrypt(vault_key, sealed);
    if (!opened) return std::unexpected(crypto_refusal(opened.error()));
    if (opened->size() != crypto::Key32::size())
        return std::unexpected(CoreError::other("decrypted attachment_key size mismatch"));
    return crypto::Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

CoreResult<std::string> open_name(const crypto::Key32& key, std::span<const std::uint8_t> sealed) {
    auto name = crypto::aead::decrypt(key, sealed);
    if (!name) return std::unexpected(crypto_refusal(name.error()));
    std::string text(reinterpret_cast<const char*>(name->data()), name->size());
    if (!common::is_valid_utf8(text))
        return std::unexpected(CoreError::other("filename utf-8 decode failed"));
    return text;
}

CoreResult<common::SecretBytes> open_chunk(const crypto::Key32& key,
                                           std::span<const std::uint8_t> sealed) {
    if (sealed.size() > kSealedChunk)
        return std::unexpected(CoreError::invalid_argument("Attachment chunk is too large"));
    auto piece = crypto::aead::decrypt(key, sealed);
    if (!piece) return std::unexpected(crypto_refusal(piece.error()));
    return std::move(*piece);
}

CoreResult<void> validate_download_shape(std::int64_t size_bytes, std::int32_t chunk_count) {
    const auto size = static_cast<std::uint64_t>(size_bytes);
    const auto count = static_cast<std::uint32_t>(chunk_count);
    if (size > static_cast<std::uint64_t>(kMaxAttachmentPlainBytes) ||
        count > static_cast<std::uint32_t>(kMaxAttachmentChunks) || (size == 0) != (count == 0))
        return std::unexpected(
            CoreError::invalid_argument("Invalid attachment size or chunk count"));
    return {};
}

}  // namespace corvane::core::attachments
