// Small helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto::testing {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = common::hex_decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }
inline std::string hex(const Key32& key) { return hex(key.bytes()); }

// A key of the given type from 64 hex digits, or of 32 copies of one byte.
template <class K = Key32>
K key_of(std::string_view hex_text) {
    auto key = Key32::from_bytes(unhex(hex_text));
    EXPECT_TRUE(key.has_value()) << hex_text;
    return K(key.value_or(Key32{}));
}
template <class K = Key32>
K filled_key(std::uint8_t byte) {
    K key;
    std::fill(key.bytes().begin(), key.bytes().end(), byte);
    return key;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Cheap Argon2id costs for tests that do not depend on the real ones.
inline KdfParams small_params() {
    return KdfParams{.algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 2};
}

// Replaces the random source for one scope.
class RandomSourceOverride {
public:
    explicit RandomSourceOverride(common::RandomSource source) {
        common::set_random_source_for_testing(std::move(source));
    }
    ~RandomSourceOverride() { common::set_random_source_for_testing({}); }
    RandomSourceOverride(const RandomSourceOverride&) = delete;
    RandomSourceOverride& operator=(const RandomSourceOverride&) = delete;
};

// A source that fails every request.
inline common::RandomSource failing_source() {
    return [](std::span<std::uint8_t>) -> std::expected<void, common::RandomError> {
        return std::unexpected(common::RandomError{.os_error = 5});
    };
}

// A source that hands out `script` in order, then fails.
inline common::RandomSource scripted_source(std::vector<std::uint8_t> script) {
    auto state =
        std::make_shared<std::pair<std::vector<std::uint8_t>, std::size_t>>(std::move(script), 0);
    return [state](std::span<std::uint8_t> out) -> std::expected<void, common::RandomError> {
        auto& [bytes, pos] = *state;
        if (bytes.size() - pos < out.size()) {
            return std::unexpected(common::RandomError{.os_error = 5});
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
        pos += out.size();
        return {};
    };
}

// An AES-256-GCM sealer as older writers produced blobs of algorithm 0x01.
inline SealedBlob seal_aes_gcm(const Key32& key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext) {
    SealedBlob blob = {'C', 'R', 'E', '1', 0x01, 0x01};
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    std::vector<std::uint8_t> ct(plaintext.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, ct.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    blob.insert(blob.end(), ct.begin(), ct.end());
    return blob;
}

}  // namespace corvane::crypto::testing
