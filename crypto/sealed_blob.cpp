/*
 * Seals and opens authenticated blobs laid out as magic, version byte, algorithm byte, nonce, then
 * ciphertext with the tag at its end. New blobs use XChaCha20-Poly1305 from libsodium;
 * decrypt_bound also opens AES-256-GCM ones through OpenSSL, choosing by the algorithm byte. The
 * plain encrypt and decrypt are the bound forms with empty associated data, so a blob sealed with
 * associated data opens only when the same bytes are given again. Malformed input, a wrong key and
 * a failed tag all end in the same Decryption error.
 */
#include "crypto/sealed_blob.hpp"

#include "crypto/bound_blob.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/large_buffer.hpp"
#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

namespace corvane::crypto::aead {
namespace {

// Lets unique_ptr free the context on every return path; EVP_CIPHER_CTX_free also clears the key
// material held in it.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

CryptoResult<common::SecretBytes> open_xchacha(const Key32& key, std::span<const std::uint8_t> blob,
                                               std::span<const std::uint8_t> ad) {
    // Guards the offsets below: a blob of at least kOverhead bytes holds the header, nonce and
    // tag, so sealed.size() - kTagSize cannot wrap. A blob of exactly that size carries an empty
    // plaintext.
    if (blob.size() < kOverhead) {
        return std::unexpected(CryptoError::decryption());
    }
    const std::uint8_t* nonce = blob.data() + kHeaderSize;
    const auto sealed = blob.subspan(kHeaderSize + kXChaChaNonceSize);
    common::SecretBytes plaintext(sealed.size() - kTagSize);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr,
                                                   sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) != 0) {
        // libsodium leaves the output untouched on a bad tag, but be explicit.
        plaintext.clear();
        return std::unexpected(CryptoError::decryption());
    }
    plaintext.resize(static_cast<std::size_t>(length));
    return plaintext;
}

CryptoResult<common::SecretBytes> open_aes_gcm(const Key32& key, std::span<const std::uint8_t> blob,
                                               std::span<const std::uint8_t> ad) {
    // The AES-GCM nonce has its own length, so this format needs its own minimum size before the
    // same kind of subtraction.
    if (blob.size() < kMinAesGcmBlobSize) {
        return std::unexpected(CryptoError::decryption());
    }
    const std::uint8_t* nonce = blob.data() + kHeaderSize;
    const auto sealed = blob.subspan(kHeaderSize + kAesGcmNonceSize);
    const std::size_t text_size = sealed.size() - kTagSize;
    // The EVP calls take lengths as int; a larger size would be cut by the casts below.
    if (text_size > static_cast<std::size_t>(INT_MAX) ||
        ad.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(CryptoError::decryption());
    }
    // OpenSSL takes the tag apart from the ciphertext and through a non-const pointer, so the
    // trailing kTagSize bytes are copied out of the read-only blob.
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + text_size, kTagSize);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return std::unexpected(CryptoError::decryption());
    }
    // One spare byte so that an empty plaintext still has a writable buffer.
    common::SecretBytes plaintext(text_size + 1);
    int written = 0;
    int final_written = 0;
    int ad_written = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. Associated data goes in before the ciphertext, with a null output. The tag
    // is checked only by the final call, so the bytes already written to plaintext are unverified
    // until the whole chain has succeeded.
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &ad_written, ad.data(),
                                         static_cast<int>(ad.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, sealed.data(),
                          static_cast<int>(text_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) == 1;
    if (!ok) {
        plaintext.clear();
        return std::unexpected(CryptoError::decryption());
    }
    // Drops the spare byte. GCM's final call adds no output, so 32 bytes of ciphertext give
    // written 32 and final_written 0, and the buffer shrinks from 33 to 32.
    plaintext.resize(static_cast<std::size_t>(written + final_written));
    return plaintext;
}

}  // namespace

CryptoResult<SealedBlob> encrypt(const Key32& key, std::span<const std::uint8_t> plaintext) {
    return encrypt_bound(key, plaintext, {});
}

CryptoResult<common::SecretBytes> decrypt(const Key32& key, std::span<const std::uint8_t> blob) {
    return decrypt_bound(key, blob, {});
}

CryptoResult<SealedBlob> encrypt_bound(const Key32& key, std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> associated_data) {
    ensure_sodium_initialised();
    // The second test keeps kOverhead + plaintext.size() from wrapping round to a small buffer
    // that the cipher would then overrun.
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX ||
        plaintext.size() > SIZE_MAX - kOverhead) {
        return std::unexpected(CryptoError::encryption("message too long"));
    }
    SealedBlob blob = common::byte_buffer(kOverhead + plaintext.size());
    std::memcpy(blob.data(), kMagic, sizeof kMagic);
    blob[4] = kVersion;
    blob[5] = kAlgorithmXChaCha20Poly1305;
    std::uint8_t* nonce = blob.data() + kHeaderSize;
    // A fresh nonce for every blob is what allows one key to seal many messages. XChaCha20's
    // 24-byte nonce is long enough to be picked at random without keeping a counter.
    if (auto filled = fill_random({nonce, kXChaChaNonceSize}); !filled) {
        return std::unexpected(filled.error());
    }
    unsigned long long length = 0;
    // Writes ciphertext and tag directly behind the nonce: a 32-byte key becomes 48 bytes there,
    // as the Poly1305 tag adds 16.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderSize + kXChaChaNonceSize,
                                                   &length, plaintext.data(), plaintext.size(),
                                                   associated_data.data(), associated_data.size(),
                                                   nullptr, nonce, key.data()) != 0) {
        return std::unexpected(CryptoError::encryption("cipher refused the input"));
    }
    return blob;
}

// Decrypts into the caller's buffer without allocating one for the plaintext. The caller must know
// the exact plaintext size beforehand, and only XChaCha20-Poly1305 blobs are accepted; an
// AES-256-GCM blob fails here though decrypt_bound opens it.
CryptoResult<void> decrypt_bound_into(const Key32& key, std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> associated_data,
                                      std::span<std::uint8_t> out) {
    ensure_sodium_initialised();
    // The size test comes first so that the magic and algorithm reads after it stay inside the
    // blob.
    const bool shaped = blob.size() == kOverhead + out.size() &&
                        std::equal(std::begin(kMagic), std::end(kMagic), blob.begin()) &&
                        blob[5] == kAlgorithmXChaCha20Poly1305;
    // A lambda, so that the offsets into the blob are computed only once its shape has been
    // confirmed by the test below.
    const auto opens = [&] {
        const std::uint8_t* nonce = blob.data() + kHeaderSize;
        const auto sealed = blob.subspan(kHeaderSize + kXChaChaNonceSize);
        return crypto_aead_xchacha20poly1305_ietf_decrypt(
                   out.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                   associated_data.data(), associated_data.size(), nonce, key.data()) == 0;
    };
    if (!shaped || !opens()) {
        // Whatever the buffer held before the call is erased too, even when the blob was rejected
        // on its shape alone, so a caller must not count on old contents after a failure.
        if (!out.empty()) sodium_memzero(out.data(), out.size());
        return std::unexpected(CryptoError::decryption());
    }
    return {};
}

CryptoResult<common::SecretBytes> decrypt_bound(const Key32& key,
                                                std::span<const std::uint8_t> blob,
                                                std::span<const std::uint8_t> associated_data) {
    ensure_sodium_initialised();
    // Only the header is checked here, enough to read the algorithm byte. Each opener then checks
    // the full minimum size for its own nonce length.
    if (blob.size() < kHeaderSize ||
        !std::equal(std::begin(kMagic), std::end(kMagic), blob.begin())) {
        return std::unexpected(CryptoError::decryption());
    }
    // Byte 4, the format version, is deliberately not examined.
    switch (blob[5]) {
        case kAlgorithmXChaCha20Poly1305:
            return open_xchacha(key, blob, associated_data);
        case kAlgorithmAes256Gcm:
            return open_aes_gcm(key, blob, associated_data);
        // An unknown algorithm byte is reported just like a failed tag, so a new cipher needs a
        // case here before its blobs can be opened.
        default:
            return std::unexpected(CryptoError::decryption());
    }
}

}  // namespace corvane::crypto::aead
