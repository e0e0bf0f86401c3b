/*
 * Forwards to the common random source and turns its plain failure flag into a CryptoError.
 */
#include "crypto/random.hpp"

#include "common/random.hpp"

namespace corvane::crypto {

CryptoResult<void> fill_random(std::span<std::uint8_t> out) {
    if (!common::fill_random(out)) {
        return std::unexpected(CryptoError::random_generation());
    }
    return {};
}

}  // namespace corvane::crypto
