// The body of a refusal from the cloud service. The client reads refusals as generic
// values (a refusal may be any text), looking only at "code" (a string),
// "retry_after_seconds" (a non-negative integer) and "message" (a string); this
// record is what the service writes, each member left out when it has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/json/declare.hpp"

namespace corvane::sync_protocol {

struct ErrorResponse {
    std::optional<std::string> message{};  // shown to the user
    // A structured cloud code such as "auth/two_factor_invalid" or
    // "rate_limit/exceeded"; the client hands it on to the interface.
    std::optional<std::string> code{};
    std::optional<std::uint64_t> retry_after_seconds{};

    bool operator==(const ErrorResponse&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::ErrorResponse);
