// A result that authenticates must be looked at. The build turns warnings into
// errors, as the pragma does here.
#pragma GCC diagnostic error "-Wunused-result"

#include <cstdint>
#include <span>

#include "crypto/keys.hpp"

namespace corvane::crypto {

[[maybe_unused]] bool misuse(const VaultKey& vault_key, std::span<const std::uint8_t> sealed) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    ItemKey::unwrap_from(vault_key, sealed);
    return true;
#else
    return ItemKey::unwrap_from(vault_key, sealed).has_value();
#endif
}

}  // namespace corvane::crypto
