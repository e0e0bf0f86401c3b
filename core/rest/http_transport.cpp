/*
 * Translates between the runtime's HTTP types and those of the libcurl client. CurlTransport::send
 * turns the method name into the enum, lifts a bearer token out of the headers, sends through
 * client_ and rebuilds the answer in the runtime's form. A failure to get a whole answer becomes a
 * network error, while the HTTP status is passed on without being judged. build_http_client hands
 * out such a transport as the shared handle.
 */
#include "core/rest/http_transport.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::core::rest {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Case does not matter, so "get" and "GET" are the same; for a name outside these four, send
// refuses the request before anything goes out.
std::optional<Method> method_of(std::string_view name) {
    const std::string upper = [&] {
        std::string out(name);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return out;
    }();
    if (upper == "GET") return Method::Get;
    if (upper == "POST") return Method::Post;
    if (upper == "PATCH") return Method::Patch;
    if (upper == "DELETE") return Method::Delete;
    return std::nullopt;
}

}  // namespace

CoreResult<core::HttpResponse> CurlTransport::send(const core::HttpRequest& request) {
    const auto method = method_of(request.method);
    if (!method) {
        return std::unexpected(CoreError::network("error sending request for url (" + request.url +
                                                  "): unsupported method " + request.method));
    }
    rest::HttpRequest out;
    out.method = *method;
    out.url = request.url;
    for (const auto& header : request.headers) {
        const std::string name = lower(header.name);
        // "Bearer " is seven characters, hence substr(7). An authorization value of another scheme
        // stays an ordinary header, and of several bearer headers the last one wins.
        if (name == "authorization" && header.value.starts_with("Bearer ")) {
            out.bearer = common::SecretString(std::string_view(header.value).substr(7));
        } else {
            out.headers.emplace_back(name, header.value);
        }
    }
    // POST and PATCH carry a body even when it is empty; GET and DELETE with an empty one keep the
    // "nothing" alternative.
    if (!request.body.empty() || *method == Method::Post || *method == Method::Patch) {
        out.body = request.body;
    }
    auto answer = client_.send(out);
    if (!answer) return std::unexpected(CoreError::network(answer.error().description));
    // A status may have come, but the runtime's response gets no mark for a partial body, so a
    // cut-off answer has to be an error here.
    if (answer->body_error) return std::unexpected(CoreError::network(*answer->body_error));
    core::HttpResponse response;
    response.status = answer->status;
    for (auto& [name, value] : answer->headers) {
        response.headers.push_back(
            {.name = std::move(name), .value = std::move(value), .sensitive = false});
    }
    const auto bytes = answer->body.bytes();
    response.body.assign(bytes.begin(), bytes.end());
    return response;
}

}  // namespace corvane::core::rest

namespace corvane::core {

std::expected<SharedHttpClient, std::string> build_http_client(const HttpClientOptions& options) {
    return std::make_shared<rest::CurlTransport>(
        rest::HttpClient::Options{.timeout = options.timeout});
}

}  // namespace corvane::core
