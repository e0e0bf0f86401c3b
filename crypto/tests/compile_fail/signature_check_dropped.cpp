// A signature check whose answer is dropped checks nothing. The build turns
// warnings into errors, as the pragma does here.
#pragma GCC diagnostic error "-Wunused-result"

#include <cstdint>
#include <span>

#include "crypto/share.hpp"

namespace corvane::crypto {

[[maybe_unused]] bool misuse(std::span<const std::uint8_t> public_key,
                             std::span<const std::uint8_t> payload,
                             std::span<const std::uint8_t> signature) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    verify_share(public_key, payload, signature);
    return true;
#else
    return verify_share(public_key, payload, signature);
#endif
}

}  // namespace corvane::crypto
