#include "crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvane::crypto {
namespace {

// OpenSSL fails these calls only when it cannot allocate; the callers have no
// sensible way on, and a zero key passed on as if valid would be far worse.
[[noreturn]] void openssl_failed() { std::abort(); }

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

const EVP_MD* digest_of(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha1:
            return EVP_sha1();
        case HashAlgorithm::Sha256:
            return EVP_sha256();
        case HashAlgorithm::Sha512:
            return EVP_sha512();
    }
    return EVP_sha1();
}

}  // namespace

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
        openssl_failed();
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) openssl_failed();
}

Sha256::Digest Sha256::finish() {
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), out.data(), &length) != 1 || length != out.size()) {
        openssl_failed();
    }
    return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    Sha1Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != out.size()) {
        openssl_failed();
    }
    return out;
}

Key32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        openssl_failed();
    }
    for (const auto& part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            openssl_failed();
        }
    }
    Key32 out;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != Key32::kSize) {
        openssl_failed();
    }
    return out;
}

common::SecretBytes hmac(HashAlgorithm algorithm, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> message) {
    const EVP_MD* md = digest_of(algorithm);
    common::SecretBytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const std::uint8_t kEmpty = 0;
    if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
             message.size(), out.data(), &length) == nullptr) {
        openssl_failed();
    }
    out.resize(length);
    return out;
}

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        return false;
    }
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        return false;
    }
    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers but only reads through them.
    auto* ikm_ptr = const_cast<std::uint8_t*>(ikm.data());
    auto* info_ptr = const_cast<std::uint8_t*>(info.data());
    auto* salt_ptr = const_cast<std::uint8_t*>(salt.data());
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm_ptr, ikm.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_ptr, info.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_ptr, salt.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

CryptoResult<Key32> hkdf_sha256_key(std::span<const std::uint8_t> ikm, std::string_view info) {
    Key32 out;
    if (!hkdf_sha256(ikm, {}, as_bytes(info), out.bytes())) {
        return std::unexpected(CryptoError::key_derivation());
    }
    return out;
}

// PBKDF2 runs HMAC 600,000 times per derivation. OpenSSL 3's own PBKDF2 copies a provider
// context, and so allocates, at every step: twice as slow as this, and thirty times as slow
// under the address sanitizer. Here the keyed inner and outer SHA-256 states are computed
// once and each step copies them by value; OpenSSL's SHA-256 still does the hashing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
    constexpr std::size_t kBlock = 64;
    constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;
    std::array<std::uint8_t, kBlock> key{};
    if (password.size() > kBlock) {
        SHA256(password.data(), password.size(), key.data());
    } else if (!password.empty()) {
        std::memcpy(key.data(), password.data(), password.size());
    }
    std::array<std::uint8_t, kBlock> pad{};
    SHA256_CTX inner;
    SHA256_CTX outer;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(key[i] ^ 0x36);
    if (SHA256_Init(&inner) != 1 || SHA256_Update(&inner, pad.data(), kBlock) != 1)
        openssl_failed();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(key[i] ^ 0x5c);
    if (SHA256_Init(&outer) != 1 || SHA256_Update(&outer, pad.data(), kBlock) != 1)
        openssl_failed();

    // Whole words: the XOR of every step is then four operations, even in an unoptimised
    // build, where a byte loop through std::array cost more than the hashing itself.
    constexpr std::size_t kWords = kDigest / sizeof(std::uint64_t);
    std::array<std::uint64_t, kWords> u_words{};
    std::array<std::uint64_t, kWords> t_words{};
    auto* const u = reinterpret_cast<std::uint8_t*>(u_words.data());
    std::uint64_t* const uw = u_words.data();
    std::uint64_t* const tw = t_words.data();
    SHA256_CTX step;
    // Ends the inner hash in `step` and applies the outer one: u = HMAC(password, message).
    const auto finish = [&] {
        if (SHA256_Final(u, &step) != 1) openssl_failed();
        step = outer;
        if (SHA256_Update(&step, u, kDigest) != 1 || SHA256_Final(u, &step) != 1) openssl_failed();
    };
    std::size_t written = 0;
    for (std::uint32_t block = 1; written < out.size(); ++block) {
        const std::array<std::uint8_t, 4> index = {
            static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        step = inner;
        if (SHA256_Update(&step, salt.data(), salt.size()) != 1 ||
            SHA256_Update(&step, index.data(), index.size()) != 1)
            openssl_failed();
        finish();
        t_words = u_words;
        for (std::uint32_t j = 1; j < iterations; ++j) {
            step = inner;
            if (SHA256_Update(&step, u, kDigest) != 1) openssl_failed();
            finish();
            for (std::size_t k = 0; k < kWords; ++k) tw[k] ^= uw[k];
        }
        const std::size_t n = std::min(kDigest, out.size() - written);
        std::memcpy(out.data() + written, t_words.data(), n);
        written += n;
    }
    // Every one of these holds key material.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(u_words.data(), sizeof u_words);
    OPENSSL_cleanse(t_words.data(), sizeof t_words);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&step, sizeof step);
}
#pragma GCC diagnostic pop

}  // namespace corvane::crypto
