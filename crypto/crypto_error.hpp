// The one error type of the crypto library. Each kind has a fixed English message;
// the core layer maps kinds, never message texts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvane::crypto {

// The order of the kinds is part of the contract with the layers above.
enum class CryptoErrorKind {
    KeyDerivation,
    Encryption,
    Decryption,
    InvalidMasterPassword,
    InvalidSecretKey,
    InvalidKeyLength,
    RandomGeneration,
};

struct CryptoError {
    CryptoErrorKind kind = CryptoErrorKind::Decryption;
    std::string detail;        // Encryption only: the cipher's description
    std::size_t expected = 0;  // InvalidKeyLength only
    std::size_t got = 0;       // InvalidKeyLength only

    static CryptoError key_derivation() { return {CryptoErrorKind::KeyDerivation, {}, 0, 0}; }
    static CryptoError encryption(std::string detail) {
        return {CryptoErrorKind::Encryption, std::move(detail), 0, 0};
    }
    static CryptoError decryption() { return {CryptoErrorKind::Decryption, {}, 0, 0}; }
    static CryptoError invalid_master_password() {
        return {CryptoErrorKind::InvalidMasterPassword, {}, 0, 0};
    }
    static CryptoError invalid_secret_key() {
        return {CryptoErrorKind::InvalidSecretKey, {}, 0, 0};
    }
    static CryptoError invalid_key_length(std::size_t expected, std::size_t got) {
        return {CryptoErrorKind::InvalidKeyLength, {}, expected, got};
    }
    static CryptoError random_generation() { return {CryptoErrorKind::RandomGeneration, {}, 0, 0}; }

    // The display text, e.g. "Invalid key length: expected 32, got 0".
    std::string message() const;

    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace corvane::crypto
