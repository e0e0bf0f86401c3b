// The typed JSON body of a route, read before any check of the route runs. A body that
// cannot be used is answered in plain text, never as IpcError: 415 when the Content-Type
// is not JSON, 400 when the body is not JSON, 422 when it does not fit the route's type
// (a required key missing, a wrong type, a malformed UUID, a key given twice at any level).
// The server refuses a body over its limit with 413 before this runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "desktop/bridge/http_server.hpp"

namespace corvane::desktop::bridge {

// "application/json", or an "application/...+json" type, parameters allowed, in any case.
bool is_json_content_type(std::string_view value);

// Content type, syntax and repeated keys; the 415, 400 or 422 answer when refused.
std::expected<void, HttpResponse> check_json_body(const HttpRequest& request);

HttpResponse unfit_body(const common::json::Error& error);

template <class T>
std::expected<T, HttpResponse> read_json_body(const HttpRequest& request) {
    if (auto checked = check_json_body(request); !checked)
        return std::unexpected(std::move(checked.error()));
    auto value = common::json::read<T>(request.body);
    if (!value) return std::unexpected(unfit_body(value.error()));
    return std::move(*value);
}

// For a body that carries a secret: read as above, then the body's text is wiped.
template <class T>
std::expected<T, HttpResponse> read_secret_json_body(HttpRequest& request) {
    auto value = read_json_body<T>(request);
    common::secure_wipe(request.body.data(), request.body.capacity());
    request.body.clear();
    return value;
}

}  // namespace corvane::desktop::bridge
