// A key is no byte span: handing an item key to the sealing function as its
// plaintext (here under the vault key, which seals only through ItemKey::wrap)
// must not compile.
#include <cstdint>
#include <span>

#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto {

[[maybe_unused]] CryptoResult<SealedBlob> misuse(const VaultKey& vault_key, const ItemKey& item_key,
                                                 std::span<const std::uint8_t> plaintext) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    (void)plaintext;
    return aead::encrypt(vault_key, item_key);
#else
    (void)item_key;
    return aead::encrypt(vault_key, plaintext);
#endif
}

}  // namespace corvane::crypto
