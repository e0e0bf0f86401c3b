// The signature of a downloaded update: minisign's format, Ed25519 through libsodium. A
// public key is the Base64 text of a two-line minisign public-key file; a signature is
// the Base64 text of a four-line minisign signature file (the manifest's "signature").
// Both the key's id and the trusted comment's global signature are checked, and a
// prehashed signature ("ED", BLAKE2b-512 of the data) as well as a plain one ("Ed").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop {

struct UpdatePublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The longest Base64 text read of a public-key file (two short lines) and of a signature
// file (four short lines); a longer one is refused undecoded.
inline constexpr std::size_t kMaxUpdateKeyText = 4096;
inline constexpr std::size_t kMaxUpdateSignatureText = 2 * kMaxUpdateKeyText;

// The key from its Base64 text; the error says what is wrong with it.
std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text);

// Whether `data` is what the holder of `key` signed; the error says why not. The trusted
// comment is answered on success.
std::expected<std::string, std::string> verify_update_signature(const UpdatePublicKey& key,
                                                                std::string_view signature_base64,
                                                                std::span<const std::uint8_t> data);

// The trusted comment of a signature file made by the holder of `key`, read without the
// signed data: the comment's own signature (over the signature and the comment) must
// verify. The error says why not.
std::expected<std::string, std::string> verify_update_comment(const UpdatePublicKey& key,
                                                              std::string_view signature_base64);

// The key every downloaded update must verify under: the one compiled in (the CMake cache
// variable CORVANE_UPDATE_PUBLIC_KEY), none when the build was given none, in which case
// nothing downloaded is ever installed. Test programs put their own key in its place.
std::optional<UpdatePublicKey> builtin_update_public_key();
void set_update_public_key_for_testing(std::optional<std::string> base64_text);

}  // namespace corvane::desktop
