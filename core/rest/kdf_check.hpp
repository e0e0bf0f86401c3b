// Key-derivation parameters that the cloud service sends (at sign-in) are checked
// before any master key is derived with them: a hostile or broken service must not
// be able to exhaust memory or time, nor make the derivation cheaper than a new
// account's. The caller reports a refusal as invalid key material.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "crypto/kdf_params.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::rest {

// Accepts "argon2id" with costs no weaker than the defaults (65536 KiB, 3 passes)
// and no higher than the local derivation takes (crypto's kMaxMemoryKb and
// kMaxIterations, 1 to 2^24 - 1 lanes, at least 8 KiB per lane). The error says
// which rule was broken.
std::expected<crypto::KdfParams, std::string> check_service_kdf_params(
    const sync_protocol::KdfParamsDto& params);

// Tests lower the floor (memory and passes) with this; nullopt restores the defaults.
void set_service_kdf_floor_for_testing(std::optional<crypto::KdfParams> floor);

}  // namespace corvane::core::rest
