#include "core/rest/endpoint_error.hpp"

namespace corvane::core::rest {

EndpointError transport_failure(std::string message) {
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

std::string message_or(const common::json::Value& body, std::string_view fallback) {
    if (body.is_object()) {
        const auto it = body.find("message");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

}  // namespace corvane::core::rest
