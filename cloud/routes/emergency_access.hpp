// Emergency access: a grantor names another account as a trusted contact with a
// wrapped copy of the vault key and a signature over it; the grantee accepts,
// may later ask for access, and receives the grantor's sealed vault once the
// grantor approves or the waiting period has passed on the service's clock,
// unless the grantor rejects it first. Every grant is reachable only by its two
// accounts, each side only with the steps that are its own.
//
// A grant is "invited", then "accepted", and "revoked" for good once either side
// ends it (its wrapped key is dropped then). Its latest access request is
// "pending" during the waiting period, then "approved" (by the grantor, or by
// the service when the period ends) or "rejected" by the grantor while pending.
#pragma once

#include <string_view>

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

inline constexpr std::string_view kGrantInvited = "invited";
inline constexpr std::string_view kGrantAccepted = "accepted";
inline constexpr std::string_view kGrantRevoked = "revoked";
inline constexpr std::string_view kRequestPending = "pending";
inline constexpr std::string_view kRequestApproved = "approved";
inline constexpr std::string_view kRequestRejected = "rejected";

// The waiting periods a grant may have, in hours.
inline constexpr int kEmergencyWaitHours[] = {0, 24, 48, 72, 168};
// Grants a grantor may hold that are not revoked.
inline constexpr long kMaxEmergencyGrants = 10;

inline constexpr Route kListEmergencyGrants{"GET", "/emergency-contacts"};
inline constexpr Route kListIncomingEmergencyGrants{"GET", "/emergency-contacts/incoming"};
inline constexpr Route kInviteEmergencyContact{"POST", "/emergency-contacts/invite"};
inline constexpr Route kAcceptEmergencyGrant{"POST", "/emergency-contacts/{}/accept"};
inline constexpr Route kRotateEmergencyGrant{"POST", "/emergency-contacts/{}/rotate"};
inline constexpr Route kRevokeEmergencyGrant{"DELETE", "/emergency-contacts/{}"};
inline constexpr Route kRequestEmergencyAccess{"POST", "/emergency-access/request"};
inline constexpr Route kApproveEmergencyRequest{"POST", "/emergency-access/requests/{}/approve"};
inline constexpr Route kRejectEmergencyRequest{"POST", "/emergency-access/requests/{}/reject"};
inline constexpr Route kEmergencyVault{"GET", "/emergency-access/vault"};

RouteFamily emergency_access_family();

}  // namespace corvane::cloud::routes
