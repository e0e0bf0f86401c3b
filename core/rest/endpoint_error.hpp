// The failure of a request whose catalogue row makes its own error texts instead
// of the standard mapping. It keeps what the calling code needs to build its own
// error: what went wrong, the status and error body when a status came, the row's
// text, and the core error that the callers propagating a CoreError use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "core/core_error.hpp"

namespace corvane::core::rest {

enum class EndpointFailure : std::uint8_t {
    Transport,              // no answer came
    Status,                 // a failure status with no treatment of its own
    Decode,                 // a 2xx answer that does not read as the expected message
    AuthExpired,            // the row's statuses for a session that is no longer accepted
    KeyGenerationMismatch,  // 409 with "x-error-code: key_generation_mismatch"
    AlreadyRegistered,      // registration refused as a duplicate
};

struct EndpointError {
    EndpointFailure failure = EndpointFailure::Transport;
    std::uint16_t status = 0;  // 0 unless a status came
    // The error answer parsed as JSON, for rows whose callers read its "code",
    // "retry_after_seconds" or "message"; null when it is not JSON.
    common::json::Value body;
    std::string message;  // the row's own text, e.g. "Sync push HTTP 500 Internal Server Error"
    CoreError error;
};

template <class T>
using EndpointResult = std::expected<T, EndpointError>;

// The common shapes: no answer and a failure status give the network error with
// the row's text, an undecodable answer the free-text error.
EndpointError transport_failure(std::string message);
EndpointError status_failure(std::uint16_t status, common::json::Value body, std::string message);
EndpointError decode_failure(std::uint16_t status, std::string message);
EndpointError special_failure(EndpointFailure failure, std::uint16_t status,
                              common::json::Value body, std::string message, CoreError error);

// The most of a service's text that an error keeps.
inline constexpr std::size_t kServiceTextLimit = 200;

// A text the service wrote (an error message, an answer body) as an error may carry
// it on to the user and the sync status: at most kServiceTextLimit bytes, cut on a
// character boundary and followed by "..." when it was longer (well-formed UTF-8 in).
std::string service_text(std::string_view text);

// The error body's "message" when it is a JSON string (as service_text), else
// `fallback`.
std::string message_or(const common::json::Value& body, std::string_view fallback);

}  // namespace corvane::core::rest
