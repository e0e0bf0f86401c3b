// The runtime's HTTP client handle (core::HttpClient) filled with the libcurl
// client: core::build_http_client gives one of these, and a rest::HttpClient made
// from such a handle sends with libcurl directly, keeping every rule of
// http_client.hpp.
#pragma once

#include "core/core_error.hpp"
#include "core/http_client.hpp"
#include "core/rest/http_client.hpp"

namespace corvane::core::rest {

class CurlTransport final : public core::HttpClient {
public:
    explicit CurlTransport(rest::HttpClient::Options options) : client_(options) {}

    // A response of any status; the network error when none came back whole.
    CoreResult<core::HttpResponse> send(const core::HttpRequest& request) override;

    const rest::HttpClient& client() const noexcept { return client_; }

private:
    rest::HttpClient client_;
};

}  // namespace corvane::core::rest
