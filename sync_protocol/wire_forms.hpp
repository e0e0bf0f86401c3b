// Value forms shared by several message families.
#pragma once

#include <array>
#include <cstdint>

namespace corvane::sync_protocol {

// A fixed 32-byte value (a public key, a fingerprint) written as an array of 32
// numbers; reading one of another length fails.
using Key32Bytes = std::array<std::uint8_t, 32>;

}  // namespace corvane::sync_protocol
