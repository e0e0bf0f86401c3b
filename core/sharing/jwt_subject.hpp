// The signed-in user's own id, read from the access token for the payloads the user
// signs.
#pragma once

#include <string_view>

#include "common/uuid.hpp"
#include "core/core_error.hpp"

namespace corvane::core::sharing {

// The "sub" claim of the token's middle part (base64url without padding) as a UUID.
// Neither the token's signature nor its expiry is examined: the id is a hint of who
// the token was issued to, which the user's own signatures then carry; the service
// checks the token itself on every call. Every refusal is other(...).
[[nodiscard]] CoreResult<common::Uuid> parse_jwt_sub_uuid(std::string_view token);

}  // namespace corvane::core::sharing
