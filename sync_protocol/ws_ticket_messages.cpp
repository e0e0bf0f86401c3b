/*
 * Maps the ticket answer to a JSON object with one required member, and defines the codec that the
 * header declares for other sources.
 */
#include "sync_protocol/ws_ticket_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<WsTicketResponse>) {
    namespace j = common::json;
    return j::record<WsTicketResponse>("WsTicketResponse",
                                       j::required("ticket", &WsTicketResponse::ticket));
}

}  // namespace corvane::sync_protocol

CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::WsTicketResponse);
