// The blocking HTTP client of the cloud REST API, over libcurl. Every client shares
// one process-wide pool of curl handles (connections, TLS sessions and DNS answers
// are reused across requests and clients); a client adds only its time-out. Calls
// block, so they run on the blocking pool (see blocking.hpp), never on the async
// runtime's threads or the main thread.
//
// Safety rules held here for every request: TLS verification is on; redirects are
// never followed, so a bearer token, an authentication hash or key material cannot
// be carried to another host; only http and https are spoken, and plain http only
// to this computer; no user agent or other default header is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "core/http_client.hpp"

namespace corvane::core::rest {

enum class Method : std::uint8_t { Get, Post, Patch, Delete };

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    // Sent as "authorization: Bearer <token>". Never logged, never followed
    // through a redirect.
    std::optional<common::SecretString> bearer;
    // Further headers, such as "x-key-generation". Names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // JSON text (sent as "application/json"), raw bytes (sent with no content
    // type of their own), or nothing.
    std::variant<std::monostate, common::SecretString, std::vector<std::uint8_t>> body;
    // A larger answer body is not read into memory; the transfer stops and the
    // response says so (body_too_large).
    std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
    std::uint16_t status = 0;
    // Names in lower case, in the order received; the last final response only.
    std::vector<std::pair<std::string, std::string>> headers;
    // May hold tokens or key material: wiped when dropped.
    common::SecretString body;
    // The status and headers arrived but the body did not arrive whole (a
    // time-out or a dropped connection while it was read): the client's
    // description, and `body` holds what came.
    std::optional<std::string> body_error;
    bool body_too_large = false;

    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// No answer came: the request was refused here, could not be sent, or no status
// arrived before the time-out or the end of the connection.
struct TransportError {
    std::string description;
};

class HttpClient {
public:
    struct Options {
        // The overall time-out of one request, answer body included; none waits
        // as long as the server keeps the connection.
        std::optional<std::chrono::milliseconds> timeout;
        // Tests only: a PEM file of certificate authorities to trust, so that a
        // local https stand-in can be verified like a real service.
        std::optional<std::filesystem::path> ca_file = std::nullopt;
    };

    explicit HttpClient(Options options);
    // Requests go through a shared client handle (the runtime's, or a test
    // double); one built by core::build_http_client is this libcurl client itself,
    // and is then used directly.
    explicit HttpClient(core::SharedHttpClient handle);

    // The application's client for the cloud requests of commands (10 s).
    static HttpClient application();
    // The runtime's client for pull, push, token refresh and the device list (20 s).
    static HttpClient runtime();
    // The WebSocket client's ticket requests. Given the runtime's time-out rather
    // than none, so that a service that never answers cannot stall reconnecting.
    static HttpClient ticket();

    // One request, sent once. Never throws.
    std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

    const Options& options() const noexcept { return options_; }

private:
    std::expected<HttpResponse, TransportError> send_through_handle(
        const HttpRequest& request) const;

    Options options_;
    core::SharedHttpClient handle_;  // null: libcurl with options_
};

inline constexpr std::chrono::milliseconds kApplicationTimeout{10'000};
inline constexpr std::chrono::milliseconds kRuntimeTimeout{20'000};

// Whether a request to `url` may be sent at all: http or https with a host, and
// http only when the host is this computer (127.0.0.0/8, ::1, localhost). The
// error says why not.
std::expected<void, std::string> check_url_allowed(std::string_view url);

}  // namespace corvane::core::rest
