/*
 * Builds the EndpointError values that requests with error texts of their own return, and shortens
 * what the service wrote before it enters such a text. The first three builders put the same words
 * into `message` and into the core error, so a caller reading either one reports the same thing;
 * special_failure takes a ready-made core error instead.
 */
#include "core/rest/endpoint_error.hpp"

namespace corvane::core::rest {

EndpointError transport_failure(std::string message) {
    // Made from `message` before the return statement moves that string away.
    CoreError error = CoreError::network(message);
    return EndpointError{.failure = EndpointFailure::Transport,
                         .status = 0,
                         .body = nullptr,
                         .message = std::move(message),
                         .error = std::move(error)};
}

EndpointError status_failure(std::uint16_t status, common::json::Value body, std::string message) {
    CoreError error = CoreError::network(message);
    return EndpointError{.failure = EndpointFailure::Status,
                         .status = status,
                         .body = std::move(body),
                         .message = std::move(message),
                         .error = std::move(error)};
}

EndpointError decode_failure(std::uint16_t status, std::string message) {
    // An answer did arrive here, so this is the free-text error and not the network one, and the
    // status is kept.
    CoreError error = CoreError::other(message);
    return EndpointError{.failure = EndpointFailure::Decode,
                         .status = status,
                         .body = nullptr,
                         .message = std::move(message),
                         .error = std::move(error)};
}

EndpointError special_failure(EndpointFailure failure, std::uint16_t status,
                              common::json::Value body, std::string message, CoreError error) {
    return EndpointError{.failure = failure,
                         .status = status,
                         .body = std::move(body),
                         .message = std::move(message),
                         .error = std::move(error)};
}

std::string service_text(std::string_view text) {
    if (text.size() <= kServiceTextLimit) return std::string(text);
    // text[n] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut
    // would split a character, so it moves back: with a three-byte character at bytes 199 to 201,
    // n goes from 200 to 199 and the whole character is left out.
    std::size_t n = kServiceTextLimit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n)) + "...";
}

std::string message_or(const common::json::Value& body, std::string_view fallback) {
    if (body.is_object()) {
        const auto it = body.find("message");
        if (it != body.end() && it->is_string()) {
            // An empty "message" string is returned as it is; the fallback serves only a missing
            // or non-string one.
            return service_text(it->get_ref<const std::string&>());
        }
    }
    return std::string(fallback);
}

}  // namespace corvane::core::rest
