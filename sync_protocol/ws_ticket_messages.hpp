// The one-time ticket with which the WebSocket notification channel is opened.
#pragma once

#include <type_traits>

#include "common/json/declare.hpp"
#include "common/secret.hpp"

namespace corvane::sync_protocol {

// Answer of POST /auth/ws-ticket (bearer, no body). The ticket is a short-lived
// credential for the upgrade request, so it is held like one.
struct WsTicketResponse {
    common::SecretString ticket{};

    bool operator==(const WsTicketResponse&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::WsTicketResponse);
