// The grants either side holds and the steps the service runs on them: the lists, the
// grantee's acceptance and access request, the grantor's approval, rejection and
// revocation, and an invitation whose wrap and signature its caller made. These relay
// the user's decisions; the service keeps the grants and runs the waiting period.
#pragma once

#include <vector>

#include "common/json/value.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/sharing/context.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::core::emergency {

// The grants this user made, and those in which this user is grantee.
[[nodiscard]] CoreResult<std::vector<sync_protocol::EmergencyContactInfo>> outgoing_grants(
    const sharing::Context& context);
[[nodiscard]] CoreResult<std::vector<sync_protocol::EmergencyContactInfo>> incoming_grants(
    const sharing::Context& context);

[[nodiscard]] CoreResult<void> accept_grant(const sharing::Context& context,
                                            const common::Uuid& grant_id);
// A refusal is a network error "revoke → <status>".
[[nodiscard]] CoreResult<void> revoke_grant(const sharing::Context& context,
                                            const common::Uuid& grant_id);

// The service's answer as it came (the interface reads its "id" and "auto_approve_at").
[[nodiscard]] CoreResult<common::json::Value> request_access(const sharing::Context& context,
                                                             const common::Uuid& grant_id);
[[nodiscard]] CoreResult<void> approve_request(const sharing::Context& context,
                                               const common::Uuid& request_id);
[[nodiscard]] CoreResult<void> reject_request(const sharing::Context& context,
                                              const common::Uuid& request_id);

// Relayed unchecked: the caller made and signed it.
[[nodiscard]] CoreResult<void> send_prepared_invitation(
    const sharing::Context& context, const sync_protocol::EmergencyContactInvite& invitation);

}  // namespace corvane::core::emergency
