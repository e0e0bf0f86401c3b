// Key-derivation parameters that the cloud service sends (at sign-in) are checked
// before any master key is derived with them: a hostile or broken service must not
// be able to exhaust memory or time, nor make the derivation cheaper than a new
// account's. The caller reports a refusal as invalid key material.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crypto/kdf_params.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::rest {

// The most a service may ask of a derivation: 1 GiB, and memory times passes at most
// 64 times the defaults', so that one derivation takes seconds, not minutes.
inline constexpr std::uint32_t kMaxServiceMemoryKb = 1'048'576;
inline constexpr std::uint64_t kMaxServiceCost = 64ull * 65'536 * 3;  // KiB times passes

// Accepts "argon2id" with costs no weaker than the defaults (65536 KiB, 3 passes)
// and within the ceiling above (also within what the local derivation takes:
// crypto's kMaxIterations, 1 to 2^24 - 1 lanes, at least 8 KiB per lane). The error
// says which rule was broken.
std::expected<crypto::KdfParams, std::string> check_service_kdf_params(
    const sync_protocol::KdfParamsDto& params);

// At sign-in on a new device the authentication hash is derived with `used` (the
// account's own costs come only with the answer); the service accepting it shows
// those are the account's costs, so an answer naming others cannot be right and is
// refused before anything is derived with them. Checked as above too.
std::expected<crypto::KdfParams, std::string> check_sign_in_kdf_params(
    const sync_protocol::KdfParamsDto& params, const crypto::KdfParams& used);

// Tests lower the floor (memory and passes) with this; nullopt restores the defaults.
void set_service_kdf_floor_for_testing(std::optional<crypto::KdfParams> floor);

}  // namespace corvane::core::rest
