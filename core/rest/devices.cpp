/*
 * Lists, renames and revokes an account's devices through the Transport the caller passes in. Each
 * call builds its request from the base, a path and the access token and sends it through
 * device_request, which turns a missing answer or a status outside 200 to 299 into an error. Only
 * the list goes on to decode a body; the other two report nothing but success or failure. No state
 * is kept between calls.
 */
#include "core/rest/devices.hpp"

#include "common/json/json.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// The answer of one device request, or its failure.
EndpointResult<HttpResponse> device_request(const Transport& client, const HttpRequest& request,
                                            std::string_view label) {
    auto response = client.send(request);
    if (!response) return std::unexpected(transport_failure(response.error().description));
    const std::uint16_t status = response->status;
    if (status >= 200 && status <= 299) return std::move(*response);
    // Only the wording depends on this: for the label "device list", 404 gives "device list was
    // rejected with HTTP ...", while 302 or 503 gives "device list returned HTTP ...".
    const bool rejected = status >= 400 && status <= 499;
    std::string message = std::string(label) +
                          (rejected ? " was rejected with HTTP " : " returned HTTP ") +
                          status_text(status);
    // Must come before the general status failure below, or an expired login would reach the
    // caller as an ordinary rejection instead of AuthExpired.
    if (status == 401 || status == 403) {
        return std::unexpected(special_failure(EndpointFailure::AuthExpired, status,
                                               body_json(*response), std::move(message),
                                               CoreError::auth_expired()));
    }
    return std::unexpected(status_failure(status, body_json(*response), std::move(message)));
}

std::string device_path(const common::Uuid& id) { return "/auth/devices/" + id.to_string(); }

}  // namespace

EndpointResult<std::vector<sp::DeviceInfo>> list_devices(const Transport& client,
                                                         std::string_view base,
                                                         std::string_view access_token) {
    auto response = device_request(
        client, make_request(Method::Get, join_url(base, "/auth/devices"), access_token),
        "device list");
    if (!response) return std::unexpected(std::move(response.error()));
    // A 2xx status does not prove that the body was read. Checking body_error before parsing
    // reports the read problem itself rather than a JSON error caused by it.
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "invalid device response: " + *response->body_error));
    }
    auto devices = common::json::read<std::vector<sp::DeviceInfo>>(response->body.view());
    if (!devices) {
        return std::unexpected(decode_failure(
            response->status, "invalid device response: " + devices.error().to_string()));
    }
    return std::move(*devices);
}

EndpointResult<void> rename_device(const Transport& client, std::string_view base,
                                   std::string_view access_token, const common::Uuid& device_id,
                                   const sp::DeviceRenameRequest& body) {
    HttpRequest request =
        make_request(Method::Patch, join_url(base, device_path(device_id)), access_token);
    request.body = json_body(body);
    // Success rests on the status alone: body_error is not looked at, so a 2xx answer with an
    // unreadable body still counts as renamed.
    auto response = device_request(client, request, "device rename");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

EndpointResult<void> revoke_device(const Transport& client, std::string_view base,
                                   std::string_view access_token, const common::Uuid& device_id) {
    auto response = device_request(
        client, make_request(Method::Delete, join_url(base, device_path(device_id)), access_token),
        "device revoke");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace corvane::core::rest
