/*
 * Carries the sync engine's traffic: pages of changes down, changes up, and the ticket for the
 * WebSocket. Pull and push share one route through the answer: transport failure, then
 * session_refusal, then the status range, then decode_sync_answer with the request's own prefix.
 * The ticket request has its own checks and reports its failures as network errors. The two URL
 * functions are a pair: ws_url builds the socket address from a base, and ws_ticket_url works back
 * from that address to the ticket endpoint. The caller keeps the revision and cursor between
 * pages.
 */
#include "core/rest/sync.hpp"

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// The prefix brings its own colon and space, as in "Sync pull failed: ".
EndpointError transport(std::string_view prefix, const TransportError& e) {
    return transport_failure(std::string(prefix) + e.description);
}

// The two refusals the sync requests share.
std::optional<EndpointError> session_refusal(const HttpResponse& response) {
    // An empty result means the status is not one of the two refusals, not that the request
    // succeeded; callers still have to check the range.
    if (response.status == 401) {
        return special_failure(EndpointFailure::AuthExpired, 401, body_json(response),
                               CoreError::auth_expired().message(), CoreError::auth_expired());
    }
    const auto code = response.header("x-error-code");
    // A 409 alone is not enough. Without the header, or with another code in it, the answer goes
    // on to the caller's ordinary status failure.
    if (response.status == 409 && code && *code == "key_generation_mismatch") {
        return special_failure(EndpointFailure::KeyGenerationMismatch, 409, body_json(response),
                               CoreError::key_generation_mismatch().message(),
                               CoreError::key_generation_mismatch());
    }
    return std::nullopt;
}

// The response's status is kept in the failure, so a 200 with an undecodable body is a Decode
// failure with status 200. A body error is reported before any parsing is tried.
template <class T>
EndpointResult<T> decode_sync_answer(const HttpResponse& response, std::string_view prefix) {
    const auto fail = [&](const std::string& detail) {
        return std::unexpected(decode_failure(response.status, std::string(prefix) + detail));
    };
    if (response.body_error) return fail(*response.body_error);
    auto value = common::json::read<T>(response.body.view());
    if (!value) return fail(value.error().to_string());
    return std::move(*value);
}

}  // namespace

std::string pull_path(std::int64_t since_revision, const std::optional<PullCursor>& after) {
    // For since_revision 7 and a cursor at revision 9 this gives
    // "/sync?since_revision=7&limit=500&after_revision=9&after_id=<id>"; without a cursor it ends
    // after the limit. Numbers and a UUID need no percent-encoding.
    std::string path = "/sync?since_revision=" + std::to_string(since_revision) +
                       "&limit=" + std::to_string(sp::kPullPageLimit);
    if (after) {
        path += "&after_revision=" + std::to_string(after->revision) +
                "&after_id=" + after->id.to_string();
    }
    return path;
}

EndpointResult<sp::SyncPullResponse> pull_page(const Transport& client, std::string_view base,
                                               std::string_view access_token,
                                               std::int64_t since_revision,
                                               const std::optional<PullCursor>& after) {
    const HttpRequest request =
        make_request(Method::Get, join_url(base, pull_path(since_revision, after)), access_token);
    auto response = client.send(request);
    if (!response) return std::unexpected(transport("Sync pull failed: ", response.error()));
    // Asked before the range check, since 401 and 409 lie outside 2xx and would lose their own
    // failure kinds there.
    if (auto refusal = session_refusal(*response)) return std::unexpected(std::move(*refusal));
    if (response->status < 200 || response->status > 299) {
        // A free-text error, not the network one: the service answered.
        std::string message = "Sync pull HTTP " + status_text(response->status) + ": " +
                              service_text(body_text(*response));
        // Built from a copy of the message, which is moved away in the next statement.
        CoreError error = CoreError::other(message);
        return std::unexpected(special_failure(EndpointFailure::Status, response->status,
                                               body_json(*response), std::move(message),
                                               std::move(error)));
    }
    return decode_sync_answer<sp::SyncPullResponse>(*response, "Sync pull parse failed: ");
}

EndpointResult<sp::SyncPushResponse> push(const Transport& client, std::string_view base,
                                          std::string_view access_token,
                                          std::int32_t key_generation,
                                          const sp::SyncPushRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/sync"), access_token);
    // Tells the service which key generation the pushed items belong to; a key_generation_mismatch
    // answer comes back through session_refusal.
    request.headers.emplace_back("x-key-generation", std::to_string(key_generation));
    request.body = common::json::write_secret(body);
    auto response = client.send(request);
    if (!response) return std::unexpected(transport("Sync push failed: ", response.error()));
    if (auto refusal = session_refusal(*response)) return std::unexpected(std::move(*refusal));
    if (response->status < 200 || response->status > 299) {
        // Unlike the pull, the text leaves out the service's answer, but the parsed body still
        // travels in the failure.
        std::string message = "Sync push HTTP " + status_text(response->status);
        CoreError error = CoreError::other(message);
        return std::unexpected(special_failure(EndpointFailure::Status, response->status,
                                               body_json(*response), std::move(message),
                                               std::move(error)));
    }
    return decode_sync_answer<sp::SyncPushResponse>(*response, "Sync push parse failed: ");
}

std::string ws_url(std::string_view base) {
    std::string url(base);
    if (url.starts_with("https://")) {
        url.replace(0, 8, "wss://");
    } else if (url.starts_with("http://")) {
        url.replace(0, 7, "ws://");
    }
    return url + "/ws";
}

std::string ws_ticket_url(std::string_view ws) {
    std::string url(ws);
    if (url.starts_with("wss://")) {
        url.replace(0, 6, "https://");
    } else if (url.starts_with("ws://")) {
        url.replace(0, 5, "http://");
    }
    // Only the suffix the WebSocket URL was built with: a "/ws" elsewhere in the
    // base (a path such as "/wsapi") stays as it is.
    if (url.ends_with("/ws")) url.resize(url.size() - 3);
    return url + "/auth/ws-ticket";
}

EndpointResult<sp::WsTicketResponse> request_ws_ticket(const Transport& client,
                                                       std::string_view ticket_url,
                                                       std::string_view access_token) {
    const HttpRequest request = make_request(Method::Post, std::string(ticket_url), access_token);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(transport("WS ticket request failed: ", response.error()));
    }
    // Captures the response by reference and reads its status, so it is defined only after the
    // check that there is an answer. The body is given as null, and the CoreError copies the
    // message before it is moved.
    const auto fail = [&](EndpointFailure kind, std::string message) {
        CoreError error = CoreError::network(message);
        return std::unexpected(
            special_failure(kind, response->status, nullptr, std::move(message), std::move(error)));
    };
    if (response->status < 200 || response->status > 299) {
        // The body is not read.
        return fail(EndpointFailure::Status,
                    "WS ticket request returned status " + status_text(response->status));
    }
    if (response->body_error) {
        return fail(EndpointFailure::Decode, "WS ticket parse error: " + *response->body_error);
    }
    // Parsing and decoding are separate steps so that they can have separate texts: "<" is a parse
    // error, while {} parses and is reported as lacking the ticket.
    auto value = common::json::parse(response->body.view());
    if (!value) {
        return fail(EndpointFailure::Decode, "WS ticket parse error: " + value.error().to_string());
    }
    auto ticket = common::json::from_value<sp::WsTicketResponse>(*value);
    if (!ticket) return fail(EndpointFailure::Decode, "WS ticket response missing 'ticket' field");
    return std::move(*ticket);
}

}  // namespace corvane::core::rest
