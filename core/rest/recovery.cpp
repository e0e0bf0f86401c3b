/*
 * Sends the three account-recovery requests and sorts their failures into EndpointErrors whose
 * texts name the step. Start and complete go out without an access token, setup with one. Start
 * hands back the answer's JSON, so it can also fail on an unreadable answer; complete and setup go
 * by the status alone.
 */
#include "core/rest/recovery.hpp"

#include "common/json/json.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// Without a usable "message" in the answer, the text ends in the fallback, as in "recovery/start
// HTTP ", the status text, then ": Recovery failed".
EndpointError refusal(const HttpResponse& response, std::string_view prefix,
                      std::string_view fallback) {
    common::json::Value body = body_json(response);
    // Built while `body` is still intact, because the return statement moves it into the error.
    std::string message =
        std::string(prefix) + status_text(response.status) + ": " + message_or(body, fallback);
    return status_failure(response.status, std::move(body), std::move(message));
}

}  // namespace

EndpointResult<common::json::Value> start_recovery(const Transport& client, std::string_view base,
                                                   const sp::RecoveryStartRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/recovery/start"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("recovery/start: " + response.error().description));
    }
    // Tested before body_error, so a refusal whose body was cut off is still reported as a refusal
    // with its status.
    if (!response->success()) {
        return std::unexpected(refusal(*response, "recovery/start HTTP ", "Recovery failed"));
    }
    // Has to come before parsing: a cut-off body would give a misleading syntax error, or even
    // parse, as "12" left over from "123" would.
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "parse start: " + *response->body_error));
    }
    auto value = common::json::parse(response->body.view());
    if (!value) {
        return std::unexpected(
            decode_failure(response->status, "parse start: " + value.error().to_string()));
    }
    // Any well-formed JSON gets this far, not just an object, so the caller must check the fields
    // it reads.
    return std::move(*value);
}

EndpointResult<void> complete_recovery(const Transport& client, std::string_view base,
                                       const sp::RecoveryCompleteRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/recovery/complete"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("recovery/complete: " + response.error().description));
    }
    // The body is not read, so one that arrived incomplete does not turn an accepted completion
    // into a failure.
    if (response->success()) return {};
    return std::unexpected(
        refusal(*response, "recovery/complete HTTP ", "Recovery completion failed"));
}

EndpointResult<void> setup_recovery(const Transport& client, std::string_view base,
                                    std::string_view access_token,
                                    const sp::RecoverySetupRequest& body) {
    HttpRequest request =
        make_request(Method::Post, join_url(base, "/auth/recovery/setup"), access_token);
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("recovery/setup: " + response.error().description));
    }
    if (response->success()) return {};
    // Unlike the other two, this text stops at the status; what the service wrote is found only in
    // the error's `body`.
    return std::unexpected(status_failure(response->status, body_json(*response),
                                          "recovery/setup HTTP " + status_text(response->status)));
}

}  // namespace corvane::core::rest
