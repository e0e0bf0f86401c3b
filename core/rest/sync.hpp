// The sync engine's requests: one page of the pull, the push, and the WebSocket
// ticket. Each makes its own error texts (the sync engine and the WebSocket client
// report them as they are); a 401 and the key-generation refusal have their own
// failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/sync_messages.hpp"
#include "sync_protocol/ws_ticket_messages.hpp"

namespace corvane::core::rest {

// The last item of the previous page; the next page starts after it in the order
// (revision, id).
struct PullCursor {
    std::int64_t revision = 0;
    common::Uuid id{};
};

// "/sync?since_revision=<n>&limit=500", with "&after_revision=<r>&after_id=<id>"
// from the second page on.
std::string pull_path(std::int64_t since_revision, const std::optional<PullCursor>& after);

// GET /sync. Failures: "Sync pull failed: {}" (no answer), AuthExpired (401),
// KeyGenerationMismatch (409 with the header), "Sync pull HTTP {}: {}" (status and
// body text), "Sync pull parse failed: {}".
EndpointResult<sync_protocol::SyncPullResponse> pull_page(const Transport& client,
                                                          std::string_view base,
                                                          std::string_view access_token,
                                                          std::int64_t since_revision,
                                                          const std::optional<PullCursor>& after);

// POST /sync with "x-key-generation". Failures as the pull, with "Sync push failed: {}",
// "Sync push HTTP {}" (status only) and "Sync push parse failed: {}".
EndpointResult<sync_protocol::SyncPushResponse> push(const Transport& client, std::string_view base,
                                                     std::string_view access_token,
                                                     std::int32_t key_generation,
                                                     const sync_protocol::SyncPushRequest& body);

// The WebSocket URL of a base: "https://" becomes "wss://", "http://" "ws://", and
// "/ws" is appended.
std::string ws_url(std::string_view base);
// The ticket URL of a WebSocket URL: the scheme turned back and the final "/ws"
// replaced by "/auth/ws-ticket"; for ws_url(base) this is base + "/auth/ws-ticket".
std::string ws_ticket_url(std::string_view ws);

// POST to the ticket URL with the bearer header and no body. Failures: "WS ticket
// request failed: {}", "WS ticket request returned status {}" (the body is not
// read), "WS ticket parse error: {}", "WS ticket response missing 'ticket' field".
EndpointResult<sync_protocol::WsTicketResponse> request_ws_ticket(const Transport& client,
                                                                  std::string_view ticket_url,
                                                                  std::string_view access_token);

}  // namespace corvane::core::rest
