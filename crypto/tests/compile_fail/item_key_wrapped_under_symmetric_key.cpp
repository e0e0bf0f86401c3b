// An item key is sealed under the vault key only: wrapping it under the account
// symmetric key must not compile.
#include "crypto/keys.hpp"

namespace corvane::crypto {

[[maybe_unused]] CryptoResult<SealedBlob> misuse(const ItemKey& item_key,
                                                 const SymmetricKey& symmetric_key,
                                                 const VaultKey& vault_key) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    (void)vault_key;
    return item_key.wrap(symmetric_key);
#else
    (void)symmetric_key;
    return item_key.wrap(vault_key);
#endif
}

}  // namespace corvane::crypto
