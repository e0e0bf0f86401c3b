// The grantor's side of emergency access: the invitation, with the vault key wrapped
// for the grantee's X25519 key and a signature over the grant, and its renewal when
// the wrap went stale. Nothing is wrapped before the grantee's published keys have
// passed every check, the user's own comparison of the fingerprint included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/user_keys.hpp"
#include "crypto/share.hpp"

namespace corvane::core::emergency {

inline constexpr std::int32_t kWaitHours[] = {0, 24, 48, 72, 168};

// The terms a renewal accepts (a wait of kWaitHours, permission exactly "view"), so
// that no grant is made that could never be renewed, nor one the service would not
// run. Refusals are invalid_argument.
[[nodiscard]] CoreResult<void> check_invite_terms(std::int32_t wait_hours,
                                                  std::string_view permission);
[[nodiscard]] CoreResult<void> check_rotation_terms(std::int32_t wait_hours,
                                                    std::string_view permission);

// The fingerprint the user verified with the grantee against the one computed.
using sharing::fingerprint_matches;

struct Invitation {
    std::string grantee_email;
    std::int32_t wait_hours = 0;
    std::string permission;
    std::string expected_fingerprint_hex;
};

struct InvitedGrantee {
    common::Uuid user_id;
    crypto::Fingerprint fingerprint{};  // computed from the keys the vault key was wrapped for
};

[[nodiscard]] CoreResult<InvitedGrantee> invite(const sharing::Context& context,
                                                const session::V1KeyMaterial& keys,
                                                const Invitation& invitation);

struct Renewal {
    common::Uuid grant_id;
    std::string grantee_email;
    std::optional<common::Uuid> grantee_user_id;  // none: not compared
    std::int32_t wait_hours = 0;
    std::string permission;
    // The grant's first creation time: the grantee checks the signature against the
    // time the service keeps for the grant.
    common::Timestamp created_at;
    std::string expected_fingerprint_hex;
};

[[nodiscard]] CoreResult<void> rotate(const sharing::Context& context,
                                      const session::V1KeyMaterial& keys, const Renewal& renewal);

}  // namespace corvane::core::emergency
