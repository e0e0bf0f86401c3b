// The master key (Argon2id over password, e-mail and Secret Key) and the auth hash
// that proves the password to the cloud service without revealing the master key.
// Every text is used byte for byte: normalising it is the caller's business.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"

namespace corvane::crypto {

inline constexpr std::size_t kSecretKeySize = 16;

// One value for the whole system: changing it changes every account's auth hash.
inline constexpr std::string_view kAuthHashSalt = "corvane-auth-salt";
inline constexpr std::uint32_t kPbkdf2Iterations = 600'000;

// Costs taken from a file or from the cloud must not be able to exhaust memory or
// stall the program, so besides the algorithm's own limits these are refused.
inline constexpr std::uint32_t kMaxMemoryKb = 4'194'304;  // 4 GiB
inline constexpr std::uint32_t kMaxIterations = 64;

// Argon2id of `password` under `salt` into a 32-byte key, with no secret value
// and no associated data. KeyDerivation for costs outside the bounds above
// (refused before anything is allocated) or a failing Argon2id.
[[nodiscard]] CryptoResult<Key32> derive_password_key(std::string_view password,
                                                      std::span<const std::uint8_t> salt,
                                                      const KdfParams& params);

// The salt is SHA-256 of the e-mail followed by the Secret Key; errors as
// derive_password_key.
[[nodiscard]] CryptoResult<MasterKey> derive_master_key_with_params(
    std::string_view password, std::span<const std::uint8_t, kSecretKeySize> secret_key,
    std::string_view email, const KdfParams& params);
[[nodiscard]] CryptoResult<MasterKey> derive_master_key(
    std::string_view password, std::span<const std::uint8_t, kSecretKeySize> secret_key,
    std::string_view email);

// PBKDF2-HMAC-SHA256 of the master key under the fixed auth-hash salt. Sent as
// 64 lower-case hex characters.
[[nodiscard]] Key32 derive_auth_hash(const MasterKey& master_key);

}  // namespace corvane::crypto
