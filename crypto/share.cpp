/*
 * Makes account key pairs, wraps keys for a recipient, and builds, signs and checks the payloads
 * that describe a grant. Wrapping agrees on a secret between a one-time key pair and the
 * recipient's public key, turns it into a wrap key with HKDF, and seals the key under that;
 * unwrapping rebuilds the same wrap key from the recipient's secret key and the one-time public
 * key. The payload builders lay out the wrapped key with its terms as bytes, which are then signed
 * or verified without being parsed. libsodium must be initialised before the small X25519 helpers
 * run, so their callers see to it.
 */
#include "crypto/share.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

namespace corvane::crypto {
namespace {

// An all-zero result means the peer key has small order; libsodium reports it.
[[nodiscard]] bool x25519(std::span<const std::uint8_t, 32> secret_key,
                          std::span<const std::uint8_t, 32> public_key, Key32& shared) {
    return crypto_scalarmult(shared.data(), secret_key.data(), public_key.data()) == 0;
}

void x25519_public(std::span<const std::uint8_t, 32> secret_key, PublicKey& out) {
    crypto_scalarmult_base(out.data(), secret_key.data());
}

// A new one-time pair is made on each call, so wrapping the same key twice for one peer gives
// different results. The one-time secret key is not returned; from the result, the shared secret
// can be rebuilt only with the peer's secret key.
CryptoResult<WrappedKey> wrap_for(std::span<const std::uint8_t, 32> peer_public_key,
                                  const Key32& key, std::string_view label) {
    // This call also initialises libsodium, which x25519 below relies on.
    auto ephemeral = generate_x25519_keypair();
    if (!ephemeral) {
        return std::unexpected(ephemeral.error());
    }
    Key32 shared;
    if (!x25519(ephemeral->secret_key.bytes(), peer_public_key, shared)) {
        return std::unexpected(CryptoError::key_derivation());
    }
    // The raw X25519 output is not evenly distributed, so it serves only as HKDF input and never
    // as the sealing key itself.
    auto wrap_key = hkdf_sha256_key(shared.bytes(), label);
    if (!wrap_key) {
        return std::unexpected(wrap_key.error());
    }
    // A 32-byte key becomes a 78-byte blob: 6 header, 24 nonce, 32 ciphertext and 16 tag.
    auto sealed = aead::encrypt(*wrap_key, key.bytes());
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return WrappedKey{.ephemeral_public_key = ephemeral->public_key, .sealed = std::move(*sealed)};
}

// Own secret key times one-time public key gives the same shared secret as the sender's one-time
// secret key times our public key. The label must also equal the one used to wrap, or the wrap key
// differs and the blob does not open.
CryptoResult<common::SecretBytes> unwrap_with(
    std::span<const std::uint8_t, 32> own_secret_key,
    std::span<const std::uint8_t, 32> ephemeral_public_key, std::span<const std::uint8_t> sealed,
    std::string_view label) {
    ensure_sodium_initialised();
    Key32 shared;
    if (!x25519(own_secret_key, ephemeral_public_key, shared)) {
        return std::unexpected(CryptoError::decryption());
    }
    auto wrap_key = hkdf_sha256_key(shared.bytes(), label);
    if (!wrap_key) {
        return std::unexpected(wrap_key.error());
    }
    return aead::decrypt(*wrap_key, sealed);
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the most significant byte first, in as many bytes as T has, so the argument's type is
// part of the payload layout. A uint32_t of 78 becomes 00 00 00 4E. The unsigned copy keeps the
// shifts free of sign extension; an int64_t of -1 becomes eight FF bytes.
template <class T>
void put_be(std::vector<std::uint8_t>& out, T value) {
    using U = std::make_unsigned_t<T>;
    const auto v = static_cast<U>(value);
    for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Must run before put_sealed_and_permission, whose casts would cut a longer size: a permission of
// 65,536 bytes would be written with length 0. Returns nullopt when both sizes fit.
std::optional<CryptoError> check_lengths(std::span<const std::uint8_t> sealed,
                                         std::string_view permission) {
    if (sealed.size() > std::numeric_limits<std::uint32_t>::max()) {
        return CryptoError::encryption("wrapped key too long for a signed payload");
    }
    if (permission.size() > std::numeric_limits<std::uint16_t>::max()) {
        return CryptoError::encryption("permission too long for a signed payload");
    }
    return std::nullopt;
}

// Sealed key and permission, each behind its big-endian length.
void put_sealed_and_permission(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sealed,
                               std::string_view permission) {
    // The lengths fix where each field ends. Without them, sealed "ab" with permission "c" would
    // give the same bytes as "a" with "bc", and one signature would cover both.
    put_be(out, static_cast<std::uint32_t>(sealed.size()));
    put(out, sealed);
    put_be(out, static_cast<std::uint16_t>(permission.size()));
    put(out, as_bytes(permission));
}

}  // namespace

CryptoResult<Ed25519KeyPair> generate_ed25519_keypair() {
    ensure_sodium_initialised();
    Ed25519KeyPair pair;
    if (auto filled = fill_random(pair.seed.bytes()); !filled) {
        return std::unexpected(filled.error());
    }
    // libsodium's 64-byte form of the secret key, which it insists on writing. Only the seed is
    // kept, since signing can expand it again.
    common::SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pair.public_key.data(), expanded.data(), pair.seed.data());
    return pair;
}

CryptoResult<X25519KeyPair> generate_x25519_keypair() {
    ensure_sodium_initialised();
    X25519KeyPair pair;
    // Any 32 random bytes will do as an X25519 secret key, because the scalar multiplication
    // clamps the needed bits itself; the stored bytes stay unclamped.
    if (auto filled = fill_random(pair.secret_key.bytes()); !filled) {
        return std::unexpected(filled.error());
    }
    x25519_public(pair.secret_key.bytes(), pair.public_key);
    return pair;
}

// The order of the keys counts: swapped, they give another fingerprint. Both have a fixed 32
// bytes, so no separator is needed between them.
Fingerprint pubkey_fingerprint(std::span<const std::uint8_t, 32> ed25519_public_key,
                               std::span<const std::uint8_t, 32> x25519_public_key) {
    Blake3 hasher;
    hasher.update(ed25519_public_key);
    hasher.update(x25519_public_key);
    return hasher.finalize();
}

// Derives both public keys again with the same calls the generators use, then compares them with
// the given ones.
bool keypairs_match(std::span<const std::uint8_t, 32> ed25519_seed,
                    std::span<const std::uint8_t, 32> ed25519_public_key,
                    std::span<const std::uint8_t, 32> x25519_secret_key,
                    std::span<const std::uint8_t, 32> x25519_public_key) {
    ensure_sodium_initialised();
    PublicKey ed_public{};
    common::SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(ed_public.data(), expanded.data(), ed25519_seed.data());
    PublicKey x_public{};
    x25519_public(x25519_secret_key, x_public);
    // Both comparisons always run, so the time does not tell which pair failed.
    const bool ed_ok = sodium_memcmp(ed_public.data(), ed25519_public_key.data(), 32) == 0;
    const bool x_ok = sodium_memcmp(x_public.data(), x25519_public_key.data(), 32) == 0;
    return ed_ok && x_ok;
}

CryptoResult<WrappedKey> wrap_item_key_for_recipient(
    std::span<const std::uint8_t, 32> recipient_public_key, const ItemKey& item_key) {
    return wrap_for(recipient_public_key, item_key, kShareWrapInfo);
}

// The label differs from the one for item keys, so a wrapped vault key handed to unwrap_item_key
// derives another wrap key and fails to open.
CryptoResult<WrappedKey> wrap_vault_key_for_grantee(
    std::span<const std::uint8_t, 32> grantee_public_key, const VaultKey& vault_key) {
    return wrap_for(grantee_public_key, vault_key, kEmergencyVaultWrapInfo);
}

CryptoResult<common::SecretBytes> unwrap_item_key(
    std::span<const std::uint8_t, 32> own_secret_key,
    std::span<const std::uint8_t, 32> ephemeral_public_key, std::span<const std::uint8_t> sealed) {
    return unwrap_with(own_secret_key, ephemeral_public_key, sealed, kShareWrapInfo);
}

CryptoResult<common::SecretBytes> unwrap_vault_key_from_grantor(
    std::span<const std::uint8_t, 32> own_secret_key,
    std::span<const std::uint8_t, 32> ephemeral_public_key, std::span<const std::uint8_t> sealed) {
    return unwrap_with(own_secret_key, ephemeral_public_key, sealed, kEmergencyVaultWrapInfo);
}

CryptoResult<std::vector<std::uint8_t>> canonical_share_payload(
    const common::Uuid& sender_user_id, const common::Uuid& recipient_user_id,
    const common::Uuid& item_id, std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t> enc_item_key_for_recipient, std::string_view permission,
    std::optional<std::int64_t> expires_at, std::int64_t created_at) {
    if (auto error = check_lengths(enc_item_key_for_recipient, permission)) {
        return std::unexpected(*error);
    }
    std::vector<std::uint8_t> out;
    // The fixed part is 1 version + 3 x 16 ids + 32 key + 4 and 2 for the lengths + 2 x 8 for the
    // times = 103. With a 78-byte sealed key and the permission "read" the payload is 185 bytes.
    out.reserve(103 + enc_item_key_for_recipient.size() + permission.size());
    out.push_back(kSharePayloadVersion);
    put(out, sender_user_id.bytes);
    put(out, recipient_user_id.bytes);
    put(out, item_id.bytes);
    put(out, ephemeral_public_key);
    put_sealed_and_permission(out, enc_item_key_for_recipient, permission);
    // A share with no expiry writes eight zero bytes here, so the field keeps its width.
    put_be(out, expires_at.value_or(0));
    put_be(out, created_at);
    return out;
}

CryptoResult<std::vector<std::uint8_t>> canonical_emergency_invite_payload(
    const common::Uuid& grantor_user_id, const common::Uuid& grantee_user_id,
    std::span<const std::uint8_t, 32> grantee_fingerprint,
    std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t> enc_vault_key_for_grantee, std::string_view permission,
    std::int32_t wait_hours, std::int64_t created_at) {
    if (auto error = check_lengths(enc_vault_key_for_grantee, permission)) {
        return std::unexpected(*error);
    }
    std::vector<std::uint8_t> out;
    // 1 version + 2 x 16 ids + 32 fingerprint + 32 key + 4 and 2 for the lengths + 4 hours + 8
    // time = 115.
    out.reserve(115 + enc_vault_key_for_grantee.size() + permission.size());
    // The first byte differs from that of a share payload, so a signature over one kind cannot
    // pass for the other.
    out.push_back(kEmergencyInvitePayloadVersion);
    put(out, grantor_user_id.bytes);
    put(out, grantee_user_id.bytes);
    put(out, grantee_fingerprint);
    put(out, ephemeral_public_key);
    put_sealed_and_permission(out, enc_vault_key_for_grantee, permission);
    put_be(out, wait_hours);
    put_be(out, created_at);
    return out;
}

// Ed25519 is deterministic, so the same seed and payload give the same signature. The length
// output is null because a signature is 64 bytes in every case.
Signature sign_share(std::span<const std::uint8_t, 32> ed25519_seed,
                     std::span<const std::uint8_t> payload) {
    ensure_sodium_initialised();
    PublicKey public_key{};
    common::SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), ed25519_seed.data());
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, payload.data(), payload.size(),
                         expanded.data());
    return signature;
}

bool verify_share(std::span<const std::uint8_t> ed25519_public_key,
                  std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature) {
    ensure_sodium_initialised();
    // libsodium takes bare pointers and reads 32 and 64 bytes whatever the spans hold, so the
    // sizes are checked first.
    if (ed25519_public_key.size() != crypto_sign_PUBLICKEYBYTES ||
        signature.size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), payload.data(), payload.size(),
                                       ed25519_public_key.data()) == 0;
}

}  // namespace corvane::crypto
