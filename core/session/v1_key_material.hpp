// The account's vault key and sharing key pairs as the session holds them, and the
// 164-byte record in which they leave the process (sealed under the symmetric key
// into "account.json"). The record layout cannot change without orphaning every
// stored copy:
//   key_generation (i32 LE) | vault_key | ed25519 sk | x25519 sk | ed25519 pk | x25519 pk
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "crypto/key32.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"

namespace corvane::core::session {

inline constexpr std::size_t kV1KeyMaterialSize = 4 + 5 * crypto::kKeySize;

struct V1KeyMaterial {
    std::int32_t key_generation = 0;  // 1 and above are valid
    crypto::VaultKey vault_key;
    crypto::Key32 share_ed25519_sk;  // the Ed25519 seed
    crypto::Key32 share_x25519_sk;
    crypto::PublicKey share_ed25519_pk{};
    crypto::PublicKey share_x25519_pk{};

    V1KeyMaterial() = default;
    V1KeyMaterial(const V1KeyMaterial&) = default;
    V1KeyMaterial& operator=(const V1KeyMaterial&) = default;
    // The key members wipe their sources; the public keys are copied.
    V1KeyMaterial(V1KeyMaterial&&) noexcept = default;
    V1KeyMaterial& operator=(V1KeyMaterial&&) noexcept = default;
    // Wipes all five keys; the generation is left as it is.
    ~V1KeyMaterial();

    bool operator==(const V1KeyMaterial& other) const noexcept;
};

// The 164-byte plaintext record, in a buffer that wipes itself.
common::SecretBytes encode_v1_key_material(const V1KeyMaterial& material);

// Checks, in order: the length ("invalid local v1 key material length: {}"), the
// generation ("invalid local v1 key generation") and that each secret key yields
// the public key beside it ("local v1 share keypairs do not match").
CoreResult<V1KeyMaterial> decode_v1_key_material(std::span<const std::uint8_t> plaintext);

}  // namespace corvane::core::session
