// Operating-system randomness as the crypto library reports it: the one place
// where a failing random source becomes RandomGeneration.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/crypto_error.hpp"

namespace corvane::crypto {

// Fills `out` from the operating system's random source, or RandomGeneration.
[[nodiscard]] CryptoResult<void> fill_random(std::span<std::uint8_t> out);

}  // namespace corvane::crypto
