// The one-time ticket with which the WebSocket notification channel is opened.
#pragma once

#include <type_traits>

#include "common/json/record.hpp"
#include "common/secret.hpp"

namespace corvane::sync_protocol {

// Answer of POST /auth/ws-ticket (bearer, no body). The ticket is a short-lived
// credential for the upgrade request, so it is held like one.
struct WsTicketResponse {
    common::SecretString ticket{};

    bool operator==(const WsTicketResponse&) const = default;
};

constexpr auto json_record(std::type_identity<WsTicketResponse>) {
    namespace j = common::json;
    return j::record<WsTicketResponse>("WsTicketResponse",
                                       j::required("ticket", &WsTicketResponse::ticket));
}

}  // namespace corvane::sync_protocol
