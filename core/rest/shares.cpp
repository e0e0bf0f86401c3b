/*
 * Each sharing operation becomes one HTTP request, built from the caller's base, the access token
 * and a path, and ends as a decoded value or a CoreError. The reads hand get_json the message type
 * they expect and return its result unchanged. Creating a share looks into the JSON answer itself,
 * because a missing id must not turn into a failure. Dismissing and revoking go through
 * send_labelled, whose label names the operation in the error text, and keep nothing but success
 * or failure. Nothing is stored between calls.
 */
#include "core/rest/shares.hpp"

#include "common/encoding.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// Takes a parsed Uuid instead of text: its printed form is hex digits and hyphens, so it goes into
// the path without percent-encoding.
std::string share_path(const common::Uuid& id) { return "/shares/" + id.to_string(); }

}  // namespace

std::string urlencoding(std::string_view text) { return common::percent_encode(text); }

CoreResult<sp::SharePubkeyInfo> get_recipient_pubkeys(const Transport& client,
                                                      std::string_view base,
                                                      std::string_view access_token,
                                                      std::string_view email) {
    // The address is free text, so it is encoded before it becomes a path segment.
    return get_json<sp::SharePubkeyInfo>(
        client, join_url(base, "/users/" + urlencoding(email) + "/share-pubkeys"), access_token);
}

CoreResult<std::string> create_share(const Transport& client, std::string_view base,
                                     std::string_view access_token,
                                     const sp::CreateShareRequest& body) {
    auto created = post_json(client, join_url(base, "/shares"), access_token, body);
    if (!created) return std::unexpected(std::move(created.error()));
    // From here on the result is a success whatever the JSON looks like: [], {} and {"id":7} give
    // the empty text, {"id":"abc"} gives "abc". Callers must be ready for an empty id.
    if (!created->is_object()) return std::string();
    const auto id = created->find("id");
    // The end check has to come first, since an end iterator must not be dereferenced.
    if (id == created->end() || !id->is_string()) return std::string();
    return id->get<std::string>();
}

CoreResult<std::vector<sp::ShareInfo>> list_sent_shares(const Transport& client,
                                                        std::string_view base,
                                                        std::string_view access_token) {
    return get_json<std::vector<sp::ShareInfo>>(client, join_url(base, "/shares/sent"),
                                                access_token);
}

CoreResult<std::vector<sp::ShareInfo>> list_received_shares(const Transport& client,
                                                            std::string_view base,
                                                            std::string_view access_token) {
    return get_json<std::vector<sp::ShareInfo>>(client, join_url(base, "/shares/inbox"),
                                                access_token);
}

CoreResult<sp::SharedItemView> get_shared_item(const Transport& client, std::string_view base,
                                               std::string_view access_token,
                                               const common::Uuid& share_id) {
    return get_json<sp::SharedItemView>(client, join_url(base, share_path(share_id) + "/item"),
                                        access_token);
}

CoreResult<void> dismiss_share(const Transport& client, std::string_view base,
                               std::string_view access_token, const common::Uuid& share_id) {
    auto response = send_labelled(
        client,
        make_request(Method::Post, join_url(base, share_path(share_id) + "/dismiss"), access_token),
        "dismiss share");
    // The answer's body is dropped; a caller learns only that the request went through.
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

CoreResult<void> revoke_share(const Transport& client, std::string_view base,
                              std::string_view access_token, const common::Uuid& share_id) {
    auto response = send_labelled(
        client, make_request(Method::Delete, join_url(base, share_path(share_id)), access_token),
        "revoke");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace corvane::core::rest
