// The HTTP transport through which every request to the cloud service goes: the REST
// calls of the commands, the sync engine's pull and push, the token refresh, the device
// list and the WebSocket ticket. A call blocks until the answer is in, so it runs on the
// blocking pool, never on the async runtime's threads or the main thread; a transport is
// shared by reference and safe to use from many threads at once. CurlTransport
// (curl_transport.hpp) is the one that reaches the network; tests stand doubles in its
// place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"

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
    // type of their own), or nothing. JSON may carry key material: it is wiped.
    std::variant<std::monostate, common::SecretString, std::vector<std::uint8_t>> body;
    // A deadline for this request shorter than the transport's own; a longer one is
    // cut to the transport's.
    std::optional<std::chrono::milliseconds> timeout;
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
    // time-out or a dropped connection while it was read): the transport's
    // description, and `body` holds what came.
    std::optional<std::string> body_error;
    // The body passed the request's limit (body_error says so), or, for a failure
    // status, kMaxErrorBodyBytes: then `body` holds the first of it and body_error
    // stays empty, since the status itself is the answer.
    bool body_too_large = false;

    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    // A 2xx status.
    bool success() const { return status >= 200 && status <= 299; }
};

// No answer came: the request was refused here, could not be sent, or no status
// arrived before the time-out or the end of the connection.
struct TransportError {
    std::string description;
};

class Transport {
public:
    using Answer = std::expected<HttpResponse, TransportError>;
    // Called with a request's index in the span and its answer.
    using OnAnswer = std::function<void(std::size_t, Answer)>;
    // Asked between steps; true stops the batch.
    using ShouldStop = std::function<bool()>;

    virtual ~Transport() = default;
    // One request, sent once. Never throws.
    virtual Answer send(const HttpRequest& request) const = 0;

    // Each request sent once, at most `in_flight` (at least 1) at a time, over kept
    // connections where the transport has them. `on_answer` is called on the calling
    // thread once per request, in the order the answers come in. Once `should_stop`
    // answers true nothing more is sent and the requests in flight are dropped: those
    // and the unsent ones get no call. Blocks until every request is answered or the
    // batch stops. This default sends them one after another.
    virtual void send_batch(std::span<const HttpRequest> requests, std::size_t in_flight,
                            const OnAnswer& on_answer, const ShouldStop& should_stop) const;

    // Makes request `i` of a stream; none makes no more of them.
    using MakeRequest = std::function<std::optional<HttpRequest>(std::size_t)>;

    // As send_batch, for at most `count` requests that are made only when there is room
    // for them: `make` is called on the calling thread, in order of index, just before
    // that request is sent, so that what a request carries (a body sealed meanwhile) may
    // still be in the making while those before it are on the wire, and at most
    // `in_flight` made requests are held at once. Once `make` answers none, the requests
    // in flight are still answered and nothing more is made. While `make` waits, the
    // batch does not move. This default sends them one after another.
    virtual void send_stream(std::size_t count, const MakeRequest& make, std::size_t in_flight,
                             const OnAnswer& on_answer, const ShouldStop& should_stop) const;
};

using SharedTransport = std::shared_ptr<Transport>;

// The most of a failure answer's body that is read (status outside 200-299), on every
// route: only a short text is ever shown of it, and a service must not be able to make
// the client hold and parse megabytes for an error.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The overall time-out of one request, answer body included: the application's
// transport, for the cloud requests of commands, and the runtime's, for pull, push,
// token refresh, the device list and the WebSocket ticket (so that a service that
// never answers cannot stall reconnecting).
inline constexpr std::chrono::milliseconds kApplicationTimeout{10'000};
inline constexpr std::chrono::milliseconds kRuntimeTimeout{20'000};

// A transport that cannot fail to exist: every request fails as unanswered
// ("error sending request for url (<url>)"), for owners that send nothing.
SharedTransport unavailable_transport();

}  // namespace corvane::core::rest
