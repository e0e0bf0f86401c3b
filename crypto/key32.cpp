/*
 * Keeps a 32-byte secret in a fixed array and ties its zeroing to object lifetime. A move zeroes
 * its source and the destructor zeroes the object, while a copy is independent and lives until its
 * own wipe.
 */
#include "crypto/key32.hpp"

#include <sodium.h>

#include <cstring>

#include "common/secret.hpp"

namespace corvane::crypto {

Key32::Key32(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::memcpy(bytes_.data(), bytes.data(), kSize);
}

Key32::Key32(const Key32& other) noexcept : bytes_(other.bytes_) {}

Key32& Key32::operator=(const Key32& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
}

Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Key32& Key32::operator=(Key32&& other) noexcept {
    // Without this test a self-move would wipe the key it should keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

Key32::~Key32() { wipe(); }

CryptoResult<Key32> Key32::from_bytes(std::span<const std::uint8_t> bytes) {
    // first<kSize>() below requires at least kSize bytes, so the length is settled here.
    if (bytes.size() != kSize) {
        return std::unexpected(CryptoError::invalid_key_length(kSize, bytes.size()));
    }
    return Key32(bytes.first<kSize>());
}

void Key32::wipe() noexcept { common::secure_wipe(bytes_.data(), bytes_.size()); }

bool Key32::operator==(const Key32& other) const noexcept {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace corvane::crypto
