// A 32-byte secret value (a key, a key-encryption key, a derived hash) that is
// overwritten with zeros whenever it is dropped or replaced. It does not turn into
// a byte span by itself: a key reaches a byte parameter only through bytes(), so
// it cannot be sealed as plaintext or passed for another key by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "crypto/crypto_error.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kKeySize = 32;

class Key32 {
public:
    static constexpr std::size_t kSize = kKeySize;

    Key32() noexcept = default;  // all zeros
    explicit Key32(std::span<const std::uint8_t, kSize> bytes) noexcept;
    Key32(const Key32& other) noexcept;
    Key32& operator=(const Key32& other) noexcept;
    // A move copies and then wipes the source, so no second live copy remains.
    Key32(Key32&& other) noexcept;
    Key32& operator=(Key32&& other) noexcept;
    ~Key32();

    // InvalidKeyLength (expected 32) for any other length.
    [[nodiscard]] static CryptoResult<Key32> from_bytes(std::span<const std::uint8_t> bytes);

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return kSize; }
    std::span<std::uint8_t, kSize> bytes() noexcept { return bytes_; }
    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

    void wipe() noexcept;
    // Constant-time comparison.
    [[nodiscard]] bool operator==(const Key32& other) const noexcept;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// Re-types a plain key result as one of the typed keys built on Key32; the error
// passes through unchanged.
template <class K>
[[nodiscard]] CryptoResult<K> key_as(CryptoResult<Key32> result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return K(std::move(*result));
}

}  // namespace corvane::crypto
