// The body of a save from the extension, kept inside a pending candidate too. Its texts
// are wiping strings, so a password never outlives the request or the candidate.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"

namespace corvane::desktop::bridge {

struct SaveRequest {
    std::optional<std::string> expected_session_id;
    std::optional<std::string> operation_id;
    std::optional<common::Timestamp> expected_updated_at;
    common::SecretString name;
    std::optional<common::SecretString> username;
    std::optional<common::SecretString> password;
    std::optional<common::SecretString> url;
    std::optional<std::string> item_id;
};

// Read from an object (null is the same as absent) or from the array of the eight values
// in this order; written with every key, absent values as null, which is also the text
// the fingerprint of a save is taken over.
constexpr auto json_record(std::type_identity<SaveRequest>) {
    namespace j = common::json;
    return j::record<SaveRequest>(
        "SaveRequest", j::optional("expected_session_id", &SaveRequest::expected_session_id),
        j::optional("operation_id", &SaveRequest::operation_id),
        j::optional("expected_updated_at", &SaveRequest::expected_updated_at),
        j::required("name", &SaveRequest::name), j::optional("username", &SaveRequest::username),
        j::optional("password", &SaveRequest::password), j::optional("url", &SaveRequest::url),
        j::optional("item_id", &SaveRequest::item_id));
}

}  // namespace corvane::desktop::bridge
