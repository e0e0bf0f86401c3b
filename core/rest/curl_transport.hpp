// The transport that reaches the network, over libcurl. Every instance shares one
// process-wide pool of curl handles (connections, TLS sessions and DNS answers are
// reused across requests and transports); an instance adds only its options.
//
// Safety rules held here for every request: TLS verification is on; redirects are
// never followed, so a bearer token, an authentication hash or key material cannot
// be carried to another host; only http and https are spoken, and plain http only
// to this computer; no user agent or other default header is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/rest/transport.hpp"

namespace corvane::core::rest {

class CurlTransport final : public Transport {
public:
    struct Options {
        // The overall time of one request, answer body included.
        std::chrono::milliseconds timeout;
        // Tests only: a PEM file of certificate authorities to trust, so that a
        // local https stand-in can be verified like a real service.
        std::optional<std::filesystem::path> ca_file = std::nullopt;
        // The largest answer body read into memory for any request sent here; none
        // by default. A request's own max_body_bytes applies when it is smaller.
        std::optional<std::size_t> max_body_bytes = std::nullopt;
    };

    explicit CurlTransport(Options options);

    std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const override;
    // Over one libcurl multi handle on the calling thread, with the process-wide
    // connections, so the batch holds one thread however many are in flight; a stop
    // is seen within a few tens of milliseconds.
    void send_batch(std::span<const HttpRequest> requests, std::size_t in_flight,
                    const OnAnswer& on_answer, const ShouldStop& should_stop) const override;
    // The same, each request made as there is room for it.
    void send_stream(std::size_t count, const MakeRequest& make, std::size_t in_flight,
                     const OnAnswer& on_answer, const ShouldStop& should_stop) const override;

    const Options& options() const noexcept { return options_; }

private:
    Options options_;
};

// Whether a request to `url` may be sent at all: http or https with a host, and
// http only when the host is this computer (127.0.0.0/8, ::1, localhost). The
// error says why not.
std::expected<void, std::string> check_url_allowed(std::string_view url);

}  // namespace corvane::core::rest
