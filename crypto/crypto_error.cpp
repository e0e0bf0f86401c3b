/*
 * Turns an error's kind into its fixed English text; the cipher's detail and the two key lengths
 * are the only parts that vary.
 */
#include "crypto/crypto_error.hpp"

namespace corvane::crypto {

std::string CryptoError::message() const {
    switch (kind) {
        case CryptoErrorKind::KeyDerivation:
            return "Key derivation failed";
        case CryptoErrorKind::Encryption:
            return "Encryption failed: " + detail;
        case CryptoErrorKind::Decryption:
            return "Decryption failed \u2014 wrong password or corrupted data";
        case CryptoErrorKind::InvalidMasterPassword:
            return "Invalid master password";
        case CryptoErrorKind::InvalidSecretKey:
            return "Invalid secret key format";
        case CryptoErrorKind::InvalidKeyLength:
            return "Invalid key length: expected " + std::to_string(expected) + ", got " +
                   std::to_string(got);
        case CryptoErrorKind::RandomGeneration:
            return "Random number generation failed";
    }
    // Every enumerator returns above, so only a kind outside the enumeration gets here; without
    // this return the function would run off its end.
    return "Decryption failed \u2014 wrong password or corrupted data";
}

}  // namespace corvane::crypto
