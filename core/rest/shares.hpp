// Sharing one item with another user through the service. The sharing commands
// wrap, sign and check; these requests only carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::core::rest {

// common::percent_encode, for the e-mail address in a path.
std::string urlencoding(std::string_view text);

// GET /users/{urlencoding(e-mail)}/share-pubkeys. An empty address still asks
// (the path then has an empty segment).
CoreResult<sync_protocol::SharePubkeyInfo> get_recipient_pubkeys(const Transport& client,
                                                                 std::string_view base,
                                                                 std::string_view access_token,
                                                                 std::string_view email);

// POST /shares; the new share's id: the answer's "id" as sent when it is a JSON
// string, else the empty text. The service has created the share once it said 2xx,
// so an answer without an id is still a success; one that is not JSON fails to decode.
CoreResult<std::string> create_share(const Transport& client, std::string_view base,
                                     std::string_view access_token,
                                     const sync_protocol::CreateShareRequest& body);

// GET /shares/sent and GET /shares/inbox.
CoreResult<std::vector<sync_protocol::ShareInfo>> list_sent_shares(const Transport& client,
                                                                   std::string_view base,
                                                                   std::string_view access_token);
CoreResult<std::vector<sync_protocol::ShareInfo>> list_received_shares(
    const Transport& client, std::string_view base, std::string_view access_token);

// GET /shares/{id}/item.
CoreResult<sync_protocol::SharedItemView> get_shared_item(const Transport& client,
                                                          std::string_view base,
                                                          std::string_view access_token,
                                                          const common::Uuid& share_id);

// POST /shares/{id}/dismiss (no body). A failure status gives "dismiss share → <status>".
CoreResult<void> dismiss_share(const Transport& client, std::string_view base,
                               std::string_view access_token, const common::Uuid& share_id);

// DELETE /shares/{id}. A failure status gives "revoke → <status>".
CoreResult<void> revoke_share(const Transport& client, std::string_view base,
                              std::string_view access_token, const common::Uuid& share_id);

}  // namespace corvane::core::rest
