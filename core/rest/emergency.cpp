/*
 * Manages emergency contact grants and the access requests that go with them, up to reading a page
 * of the vault. Each function chooses the method, path and body, then leaves sending and failure
 * handling to a shared REST helper whose result it returns. Most of the calls that change
 * something report only success or failure, while the reads decode the answer into protocol types.
 * No state is held here, so ids and cursors have to come from the caller each time.
 */
#include "core/rest/emergency.hpp"

#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// Takes a grant id, while request_path takes a request id. Both are plain Uuids, so the compiler
// does not catch one passed in place of the other.
std::string grant_path(const common::Uuid& id) { return "/emergency-contacts/" + id.to_string(); }

// `step` becomes the last path segment exactly as given, with no escaping, so pass only fixed
// words: "approve" yields "/emergency-access/requests/<id>/approve".
std::string request_path(const common::Uuid& id, std::string_view step) {
    return "/emergency-access/requests/" + id.to_string() + "/" + std::string(step);
}

}  // namespace

CoreResult<std::vector<sp::EmergencyContactInfo>> list_emergency_contacts(
    const Transport& client, std::string_view base, std::string_view access_token) {
    return get_json<std::vector<sp::EmergencyContactInfo>>(
        client, join_url(base, "/emergency-contacts"), access_token);
}

// Returns the same element type as list_emergency_contacts; only the path differs, so a caller
// holding both lists must keep track of which is which.
CoreResult<std::vector<sp::EmergencyContactInfo>> list_incoming_emergency_contacts(
    const Transport& client, std::string_view base, std::string_view access_token) {
    return get_json<std::vector<sp::EmergencyContactInfo>>(
        client, join_url(base, "/emergency-contacts/incoming"), access_token);
}

CoreResult<void> invite_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const sp::EmergencyContactInvite& body) {
    return post_json_unused(client, join_url(base, "/emergency-contacts/invite"), access_token,
                            body);
}

CoreResult<void> accept_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id) {
    // The grant id in the path carries all the input, so the body is just an empty object, and
    // Answer::Ignore is passed because no result is handed back.
    return send_unused(client, Method::Post, join_url(base, grant_path(grant_id) + "/accept"),
                       access_token, empty_object(), Answer::Ignore);
}

CoreResult<void> rotate_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id,
                                          const sp::EmergencyRotateRequest& body) {
    return post_json_unused(client, join_url(base, grant_path(grant_id) + "/rotate"), access_token,
                            body);
}

CoreResult<void> revoke_emergency_contact(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& grant_id) {
    // Goes through send_labelled, unlike the other calls without a result, and passes "revoke" as
    // its label. The answer is then dropped and only a failure is passed on.
    auto response = send_labelled(
        client, make_request(Method::Delete, join_url(base, grant_path(grant_id)), access_token),
        "revoke");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

CoreResult<common::json::Value> request_emergency_access(const Transport& client,
                                                         std::string_view base,
                                                         std::string_view access_token,
                                                         const sp::EmergencyAccessRequest& body) {
    // The answer is handed back as a general JSON value, not a protocol type, so the caller has to
    // check the fields it reads.
    return post_json(client, join_url(base, "/emergency-access/request"), access_token, body);
}

CoreResult<void> approve_emergency_request(const Transport& client, std::string_view base,
                                           std::string_view access_token,
                                           const common::Uuid& request_id) {
    return send_unused(client, Method::Post, join_url(base, request_path(request_id, "approve")),
                       access_token, empty_object(), Answer::Ignore);
}

CoreResult<void> reject_emergency_request(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          const common::Uuid& request_id) {
    return send_unused(client, Method::Post, join_url(base, request_path(request_id, "reject")),
                       access_token, empty_object(), Answer::Ignore);
}

CoreResult<sp::EmergencyVaultResponse> get_emergency_vault(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& request_id, const std::optional<EmergencyVaultCursor>& after) {
    // The request id goes into the query here, not the path, so request_path is not used. It also
    // opens the query string, which is why the cursor fields below start with "&".
    std::string path = "/emergency-access/vault?request_id=" + request_id.to_string();
    // Revision and id are sent together or not at all. A cursor with revision 7 adds
    // "&after_revision=7&after_id=<id>"; without one, the query holds the request id alone. One
    // call sends one request, so a caller that wants to read further calls again with a new
    // cursor.
    if (after)
        path += "&after_revision=" + std::to_string(after->revision) +
                "&after_id=" + after->id.to_string();
    return get_json<sp::EmergencyVaultResponse>(client, join_url(base, path), access_token);
}

}  // namespace corvane::core::rest
