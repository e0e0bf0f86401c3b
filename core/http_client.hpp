// The HTTP client through which the cloud REST calls and the sync manager reach
// the cloud service: one blocking request at a time per call, run on the blocking
// pool, shared by reference and safe to use from many threads at once. The
// transport behind it is built by build_http_client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.hpp"

namespace corvane::core {

struct HttpHeader {
    std::string name;
    std::string value;
    // Kept out of every diagnostic (the bearer token).
    bool sensitive = false;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<std::uint8_t> body;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::vector<std::uint8_t> body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // A response of any status, or CoreError::Network when none came back
    // (no connection, TLS failure, time-out).
    virtual CoreResult<HttpResponse> send(const HttpRequest& request) = 0;
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

struct HttpClientOptions {
    // Overall time per request; none keeps the transport's default.
    std::optional<std::chrono::milliseconds> timeout;
};

// The process's transport with these options, or the reason it cannot be built.
std::expected<SharedHttpClient, std::string> build_http_client(const HttpClientOptions& options);

// A client that cannot fail to exist: each request fails as a network error. The
// last resort when no transport can be built, so that nothing needs a null check.
SharedHttpClient unavailable_http_client();

}  // namespace corvane::core
