/*
 * Converts the key material between its in-memory struct and one fixed-length byte record. Writer
 * and reader share the offsets below, so moving a field moves it for both. Encoding copies
 * whatever it is given, while decoding also checks the length, the generation and the key pairs,
 * so a struct that encodes may still fail to decode.
 */
#include "core/session/v1_key_material.hpp"

#include <cstring>
#include <string>

namespace corvane::core::session {
namespace {

// Each offset is the previous one plus a key. In a 164-byte record a key takes 32 bytes, which
// gives 4, 36, 68, 100 and 132; the last key then ends at 164, as the assertion requires.
constexpr std::size_t kVaultKeyOffset = 4;
constexpr std::size_t kEd25519SkOffset = kVaultKeyOffset + crypto::kKeySize;
constexpr std::size_t kX25519SkOffset = kEd25519SkOffset + crypto::kKeySize;
constexpr std::size_t kEd25519PkOffset = kX25519SkOffset + crypto::kKeySize;
constexpr std::size_t kX25519PkOffset = kEd25519PkOffset + crypto::kKeySize;
static_assert(kX25519PkOffset + crypto::kKeySize == kV1KeyMaterialSize);

std::span<const std::uint8_t, crypto::kKeySize> key_at(std::span<const std::uint8_t> bytes,
                                                       std::size_t offset) {
    // Neither `subspan` nor `first` reports a short input, so the length must be checked before
    // this is called. The result is a view into `bytes`, not a copy.
    return bytes.subspan(offset).first<crypto::kKeySize>();
}

}  // namespace

// Only the public keys are wiped by hand; the three secret members are left to their own
// destructors, which run after this body.
V1KeyMaterial::~V1KeyMaterial() {
    common::secure_wipe(share_ed25519_pk.data(), share_ed25519_pk.size());
    common::secure_wipe(share_x25519_pk.data(), share_x25519_pk.size());
}

bool V1KeyMaterial::operator==(const V1KeyMaterial& other) const noexcept {
    return key_generation == other.key_generation && vault_key == other.vault_key &&
           share_ed25519_sk == other.share_ed25519_sk && share_x25519_sk == other.share_x25519_sk &&
           share_ed25519_pk == other.share_ed25519_pk && share_x25519_pk == other.share_x25519_pk;
}

common::SecretBytes encode_v1_key_material(const V1KeyMaterial& material) {
    common::SecretBytes out(kV1KeyMaterialSize);
    const auto generation = static_cast<std::uint32_t>(material.key_generation);
    // Lowest byte first, whatever the machine's byte order: generation 258 is written as 02 01 00
    // 00.
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(generation >> (8 * i));
    std::memcpy(out.data() + kVaultKeyOffset, material.vault_key.data(), crypto::kKeySize);
    std::memcpy(out.data() + kEd25519SkOffset, material.share_ed25519_sk.data(), crypto::kKeySize);
    std::memcpy(out.data() + kX25519SkOffset, material.share_x25519_sk.data(), crypto::kKeySize);
    std::memcpy(out.data() + kEd25519PkOffset, material.share_ed25519_pk.data(), crypto::kKeySize);
    std::memcpy(out.data() + kX25519PkOffset, material.share_x25519_pk.data(), crypto::kKeySize);
    return out;
}

CoreResult<V1KeyMaterial> decode_v1_key_material(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() != kV1KeyMaterialSize) {
        return std::unexpected(CoreError::other("invalid local v1 key material length: " +
                                                std::to_string(plaintext.size())));
    }
    std::uint32_t generation = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Widened before the shift, since a byte would otherwise be promoted to signed int and its
        // top bit, moved by 24, would land on the sign.
        generation |= static_cast<std::uint32_t>(plaintext[i]) << (8 * i);
    }
    V1KeyMaterial material;
    material.key_generation = static_cast<std::int32_t>(generation);
    // Tested as signed, so the bytes FF FF FF FF, read back as -1, are refused along with zero.
    if (material.key_generation < 1) {
        return std::unexpected(CoreError::other("invalid local v1 key generation"));
    }
    material.vault_key = crypto::VaultKey(key_at(plaintext, kVaultKeyOffset));
    material.share_ed25519_sk = crypto::Key32(key_at(plaintext, kEd25519SkOffset));
    material.share_x25519_sk = crypto::Key32(key_at(plaintext, kX25519SkOffset));
    std::memcpy(material.share_ed25519_pk.data(), plaintext.data() + kEd25519PkOffset,
                crypto::kKeySize);
    std::memcpy(material.share_x25519_pk.data(), plaintext.data() + kX25519PkOffset,
                crypto::kKeySize);
    // A failed check drops `material`, whose destructor wipes the parsed keys.
    if (!crypto::keypairs_match(material.share_ed25519_sk.bytes(), material.share_ed25519_pk,
                                material.share_x25519_sk.bytes(), material.share_x25519_pk)) {
        return std::unexpected(CoreError::other("local v1 share keypairs do not match"));
    }
    return material;
}

}  // namespace corvane::core::session
