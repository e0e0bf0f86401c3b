// Public-key operations for sharing items and granting emergency access: the two
// account key pairs, their fingerprint, keys wrapped to a recipient's X25519 key,
// and the Ed25519-signed canonical payloads a recipient checks before trusting a
// grant. The payload layouts are read by peers and cannot change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "crypto/key32.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kSharePayloadVersion = 0x01;
inline constexpr std::uint8_t kEmergencyInvitePayloadVersion = 0x02;
inline constexpr char kShareWrapInfo[] = "corvane:share-wrap:v1";
inline constexpr char kEmergencyVaultWrapInfo[] = "corvane:emergency-vault-wrap:v1";

struct Ed25519KeyPair {
    Key32 seed;  // the secret key
    PublicKey public_key{};
};

struct X25519KeyPair {
    Key32 secret_key;
    PublicKey public_key{};
};

// A key wrapped for one recipient: the ephemeral public key and the sealed key.
struct WrappedKey {
    PublicKey ephemeral_public_key{};
    SealedBlob sealed;
};

// RandomGeneration when the random source fails.
[[nodiscard]] CryptoResult<Ed25519KeyPair> generate_ed25519_keypair();
[[nodiscard]] CryptoResult<X25519KeyPair> generate_x25519_keypair();

// BLAKE3 over the Ed25519 public key followed by the X25519 public key.
[[nodiscard]] Fingerprint pubkey_fingerprint(std::span<const std::uint8_t, 32> ed25519_public_key,
                                             std::span<const std::uint8_t, 32> x25519_public_key);

// True only when each secret key yields the public key given beside it.
[[nodiscard]] bool keypairs_match(std::span<const std::uint8_t, 32> ed25519_seed,
                                  std::span<const std::uint8_t, 32> ed25519_public_key,
                                  std::span<const std::uint8_t, 32> x25519_secret_key,
                                  std::span<const std::uint8_t, 32> x25519_public_key);

// A recipient key of small order would give an all-zero shared secret that anyone
// can compute; wrapping to it is refused with KeyDerivation.
[[nodiscard]] CryptoResult<WrappedKey> wrap_item_key_for_recipient(
    std::span<const std::uint8_t, 32> recipient_public_key, const ItemKey& item_key);
[[nodiscard]] CryptoResult<WrappedKey> wrap_vault_key_for_grantee(
    std::span<const std::uint8_t, 32> grantee_public_key, const VaultKey& vault_key);

// The opened bytes as they are; checking for 32 bytes is the caller's. A small-order
// ephemeral key is Decryption, like any other key that does not open the blob.
[[nodiscard]] CryptoResult<common::SecretBytes> unwrap_item_key(
    std::span<const std::uint8_t, 32> own_secret_key,
    std::span<const std::uint8_t, 32> ephemeral_public_key, std::span<const std::uint8_t> sealed);
[[nodiscard]] CryptoResult<common::SecretBytes> unwrap_vault_key_from_grantor(
    std::span<const std::uint8_t, 32> own_secret_key,
    std::span<const std::uint8_t, 32> ephemeral_public_key, std::span<const std::uint8_t> sealed);

// The signed share bytes. Lengths are written in 32 and 16 bits, so a sealed key of
// 2^32 bytes or more, or a permission of 65,536 bytes or more, is refused with
// Encryption rather than written ambiguously.
[[nodiscard]] CryptoResult<std::vector<std::uint8_t>> canonical_share_payload(
    const common::Uuid& sender_user_id, const common::Uuid& recipient_user_id,
    const common::Uuid& item_id, std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t> enc_item_key_for_recipient, std::string_view permission,
    std::optional<std::int64_t> expires_at, std::int64_t created_at);

[[nodiscard]] CryptoResult<std::vector<std::uint8_t>> canonical_emergency_invite_payload(
    const common::Uuid& grantor_user_id, const common::Uuid& grantee_user_id,
    std::span<const std::uint8_t, 32> grantee_fingerprint,
    std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t> enc_vault_key_for_grantee, std::string_view permission,
    std::int32_t wait_hours, std::int64_t created_at);

// Pure Ed25519 without context.
[[nodiscard]] Signature sign_share(std::span<const std::uint8_t, 32> ed25519_seed,
                                   std::span<const std::uint8_t> payload);
// False for a public key that is not a valid point, a signature that is not 64
// bytes, or one that does not verify.
[[nodiscard]] bool verify_share(std::span<const std::uint8_t> ed25519_public_key,
                                std::span<const std::uint8_t> payload,
                                std::span<const std::uint8_t> signature);

}  // namespace corvane::crypto
