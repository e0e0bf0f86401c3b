// Emergency access through the service: grants made and received, the access
// request with its approval or rejection, and the granted vault. The emergency
// commands wrap, sign and check; these requests only carry.
#pragma once

#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::core::rest {

// GET /emergency-contacts: the grants this user made as grantor.
CoreResult<std::vector<sync_protocol::EmergencyContactInfo>> list_emergency_contacts(
    const Transport& client, std::string_view base, std::string_view access_token);
// GET /emergency-contacts/incoming: the grants in which this user is grantee.
CoreResult<std::vector<sync_protocol::EmergencyContactInfo>> list_incoming_emergency_contacts(
    const Transport& client, std::string_view base, std::string_view access_token);

// POST /emergency-contacts/invite; the answer is not used.
CoreResult<void> invite_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const sync_protocol::EmergencyContactInvite& body);
// POST /emergency-contacts/{id}/accept with {}; the answer is not used.
CoreResult<void> accept_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id);
// POST /emergency-contacts/{id}/rotate; the answer is not used.
CoreResult<void> rotate_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id,
                                          const sync_protocol::EmergencyRotateRequest& body);
// DELETE /emergency-contacts/{id}. A failure status gives "revoke → <status>".
CoreResult<void> revoke_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id);

// POST /emergency-access/request: the answer as it came, for the interface (which
// reads its "id" and "auto_approve_at"); it must be JSON.
CoreResult<common::json::Value> request_emergency_access(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::EmergencyAccessRequest& body);
// POST /emergency-access/requests/{id}/approve and /reject with {}; the answer is
// not used.
CoreResult<void> approve_emergency_request(const Transport& client, std::string_view base,
                                           std::string_view access_token,
                                           const common::Uuid& request_id);
CoreResult<void> reject_emergency_request(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& request_id);

// A place in the emergency vault's item order: after this revision and id.
struct EmergencyVaultCursor {
    std::int64_t revision = 0;
    common::Uuid id;
};

// GET /emergency-access/vault?request_id={id}[&after_revision&after_id]: one page
// of the granted vault.
CoreResult<sync_protocol::EmergencyVaultResponse> get_emergency_vault(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& request_id, const std::optional<EmergencyVaultCursor>& after = {});

}  // namespace corvane::core::rest
