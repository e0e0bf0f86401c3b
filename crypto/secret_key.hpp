// The Secret Key: 16 random bytes mixed into every key derivation beside the master
// password, shown to the user as "A3-" and five dash-separated base32 groups
// ("A3-XXXXXX-XXXXXX-XXXXXX-XXXXXX-XX").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/kdf.hpp"

namespace corvane::crypto {

class SecretKey {
public:
    static constexpr std::size_t kSize = kSecretKeySize;

    SecretKey() noexcept = default;  // all zeros
    explicit SecretKey(std::span<const std::uint8_t, kSize> bytes) noexcept;
    SecretKey(const SecretKey& other) noexcept = default;
    SecretKey& operator=(const SecretKey& other) noexcept = default;
    ~SecretKey();

    [[nodiscard]] static CryptoResult<SecretKey> generate();
    [[nodiscard]] common::SecretString to_display_string() const;
    // Keeps only letters and digits, requires the "A3" prefix, then decodes base32;
    // InvalidSecretKey for a bad prefix or character, InvalidKeyLength (expected 16)
    // for a wrong length.
    [[nodiscard]] static CryptoResult<SecretKey> from_display_string(std::string_view text);

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
    // Constant-time comparison.
    [[nodiscard]] bool operator==(const SecretKey& other) const noexcept;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace corvane::crypto
