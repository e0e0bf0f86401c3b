/*
 * Cuts the payload out of a JWT, decodes it and reads the user id from it, with an error text of
 * its own for each step that can fail.
 */
#include "core/sharing/jwt_subject.hpp"

#include <span>
#include <string>

#include "common/encoding.hpp"
#include "common/json/value.hpp"

namespace corvane::core::sharing {

CoreResult<common::Uuid> parse_jwt_sub_uuid(std::string_view token) {
    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos)
        return std::unexpected(CoreError::other("JWT missing payload"));
    std::string_view payload = token.substr(first_dot + 1);
    // Without a second dot, find gives npos and substr keeps the rest, so "h.p" and "h.p.s" both
    // yield "p".
    payload = payload.substr(0, payload.find('.'));
    auto bytes = common::base64url_decode_or_error(payload);
    if (!bytes) return std::unexpected(CoreError::other("JWT payload b64: " + bytes.error()));
    auto json = common::json::parse(std::span<const std::uint8_t>(*bytes));
    if (!json)
        return std::unexpected(CoreError::other("JWT payload JSON: " + json.error().to_string()));
    // find is called only on an object; a payload such as [1] takes end() and is refused like a
    // missing claim.
    const auto sub = json->is_object() ? json->find("sub") : json->end();
    if (sub == json->end() || !sub->is_string())
        return std::unexpected(CoreError::other("JWT missing sub"));
    auto id = common::Uuid::parse(sub->get_ref<const std::string&>());
    if (!id) return std::unexpected(CoreError::other("sub not UUID: " + id.error()));
    return *id;
}

}  // namespace corvane::core::sharing
