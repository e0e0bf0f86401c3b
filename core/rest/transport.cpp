/*
 * Supplies what transports share without touching the network. Batches and streams run by default
 * as plain loops over the single-request send that a subclass must implement. A failed send goes
 * to the same callback as a response and does not end the loop. One concrete transport here
 * answers every send with an error.
 */
#include "core/rest/transport.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::core::rest {
namespace {

// The size test comes first because std::equal reads as many characters of `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

class UnavailableTransport final : public Transport {
public:
    std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const override {
        return std::unexpected(
            TransportError{"error sending request for url (" + request.url + ")"});
    }
};

}  // namespace

// The view points into this response's own header storage, so it must not outlive the response.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void Transport::send_batch(std::span<const HttpRequest> requests, std::size_t in_flight,
                           const OnAnswer& on_answer, const ShouldStop& should_stop) const {
    (void)in_flight;  // one at a time is within every bound
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (should_stop && should_stop()) return;
        on_answer(i, send(requests[i]));
    }
}

void Transport::send_stream(std::size_t count, const MakeRequest& make, std::size_t in_flight,
                            const OnAnswer& on_answer, const ShouldStop& should_stop) const {
    (void)in_flight;  // one at a time is within every bound
    for (std::size_t i = 0; i < count; ++i) {
        // Asked before `make`, so a stopped stream builds no further request.
        if (should_stop && should_stop()) return;
        auto request = make(i);
        if (!request) return;
        on_answer(i, send(*request));
    }
}

SharedTransport unavailable_transport() {
    // Built once, on first use, and shared by all callers.
    static const SharedTransport transport = std::make_shared<UnavailableTransport>();
    return transport;
}

}  // namespace corvane::core::rest
