// Hash and MAC functions over OpenSSL, in the shapes the key derivations need.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto/key32.hpp"

namespace corvane::crypto {

enum class HashAlgorithm { Sha1, Sha256, Sha512 };

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1, only where an outside protocol fixes it (the breach range service keys
// passwords by it); never where collisions matter.
[[nodiscard]] Sha1Digest sha1(std::span<const std::uint8_t> bytes);

// SHA-256 over the parts one after the other, with nothing between them.
[[nodiscard]] Key32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// SHA-256 fed in pieces, for data too large to hold at once (whole files).
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Digest finish();  // ends the stream; call once

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// HMAC of `message` under `key`: 20, 32 or 64 bytes.
[[nodiscard]] common::SecretBytes hmac(HashAlgorithm algorithm, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> message);

// HKDF-SHA256 (RFC 5869) into `out`. An empty salt is the RFC's "not provided"
// (a block of zeros). False only if OpenSSL refuses, e.g. an output over 255 blocks.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// HKDF-SHA256 with no salt and a 32-byte output; KeyDerivation if OpenSSL refuses.
[[nodiscard]] CryptoResult<Key32> hkdf_sha256_key(std::span<const std::uint8_t> ikm,
                                                  std::string_view info);

// PBKDF2-HMAC-SHA256 (RFC 8018) into `out`.
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out);

// The bytes of a text, for the functions above.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::crypto
