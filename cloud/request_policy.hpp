// Requests no client of the service sends, refused before any route sees them:
// those a web page makes (a browser adds an Origin header to them), and, while
// the service listens on loopback, those for a host name other than a loopback
// one (a page whose name was rebound to 127.0.0.1).
#pragma once

#include <optional>
#include <string_view>

#include "cloud/http.hpp"

namespace corvane::cloud {

// `listen_address` as the server was told to listen ("127.0.0.1", "::1", "0.0.0.0").
std::optional<HttpResponse> foreign_request_refusal(const HttpRequest& request,
                                                    std::string_view listen_address);

}  // namespace corvane::cloud
