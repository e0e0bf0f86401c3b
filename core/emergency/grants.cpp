/*
 * Relays grant decisions to the service, one REST call per function. Each takes the transport,
 * server address and access token from the sharing context, adds the id or body, and hands the
 * result or error back unchanged. Nothing is cached, so a caller that wants the new state after a
 * step has to fetch the lists again.
 */
#include "core/emergency/grants.hpp"

#include "core/rest/emergency.hpp"

namespace corvane::core::emergency {

namespace sp = sync_protocol;

CoreResult<std::vector<sp::EmergencyContactInfo>> outgoing_grants(const sharing::Context& context) {
    return rest::list_emergency_contacts(context.transport, context.server_url,
                                         context.access_token.view());
}

CoreResult<std::vector<sp::EmergencyContactInfo>> incoming_grants(const sharing::Context& context) {
    return rest::list_incoming_emergency_contacts(context.transport, context.server_url,
                                                  context.access_token.view());
}

CoreResult<void> accept_grant(const sharing::Context& context, const common::Uuid& grant_id) {
    return rest::accept_emergency_contact(context.transport, context.server_url,
                                          context.access_token.view(), grant_id);
}

CoreResult<void> revoke_grant(const sharing::Context& context, const common::Uuid& grant_id) {
    return rest::revoke_emergency_contact(context.transport, context.server_url,
                                          context.access_token.view(), grant_id);
}

// The grant id travels inside a request body here, while accepting and revoking pass it as a
// separate argument.
CoreResult<common::json::Value> request_access(const sharing::Context& context,
                                               const common::Uuid& grant_id) {
    return rest::request_emergency_access(context.transport, context.server_url,
                                          context.access_token.view(),
                                          sp::EmergencyAccessRequest{.contact_id = grant_id});
}

// Takes the id of the access request, not of the grant. Both are plain Uuids, so the compiler does
// not catch a mix-up; a listed grant carries the right one as its active_request_id.
CoreResult<void> approve_request(const sharing::Context& context, const common::Uuid& request_id) {
    return rest::approve_emergency_request(context.transport, context.server_url,
                                           context.access_token.view(), request_id);
}

CoreResult<void> reject_request(const sharing::Context& context, const common::Uuid& request_id) {
    return rest::reject_emergency_request(context.transport, context.server_url,
                                          context.access_token.view(), request_id);
}

// Ends in the same REST call as invite(), but skips its term check, key lookup and fingerprint
// comparison.
CoreResult<void> send_prepared_invitation(const sharing::Context& context,
                                          const sp::EmergencyContactInvite& invitation) {
    return rest::invite_emergency_contact(context.transport, context.server_url,
                                          context.access_token.view(), invitation);
}

}  // namespace corvane::core::emergency
