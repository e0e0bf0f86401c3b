// The grantee's side once access is granted: the grantor's vault fetched as the
// service hands it out, and opened read-only. The vault key is unwrapped only after
// the grantor's signature verifies over the grant as rebuilt from what the grantee
// knows about itself; the opened items exist only in the answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sharing/context.hpp"
#include "crypto/share.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::core::emergency {

// What the opening says when the session holds no sharing keys.
inline constexpr std::string_view kNoUnlockKeys =
    "emergency_unlock_vault requires key_generation>=1 on grantee account";

[[nodiscard]] CoreResult<sync_protocol::EmergencyVaultResponse> fetch_vault(
    const sharing::Context& context, const common::Uuid& request_id);

struct OpenedVault {
    common::Uuid grantor_user_id;
    crypto::PublicKey ephemeral_pk{};
    crypto::PublicKey grantor_ed25519_pk{};
    std::vector<std::uint8_t> signature;
    std::vector<common::json::SecretValue> items;  // plaintext, in the service's order
    std::uint64_t skipped = 0;                     // live items that did not open or are not JSON
    std::uint64_t total = 0;                       // every item the service sent, deleted ones too
};

[[nodiscard]] CoreResult<OpenedVault> open_vault(const sharing::Context& context,
                                                 const session::V1KeyMaterial& keys,
                                                 const common::Uuid& request_id);

}  // namespace corvane::core::emergency
