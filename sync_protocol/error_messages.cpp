/*
 * Maps the refusal body to JSON, each member dropped when it has no value: with only code set, the
 * text holds just "code", with no null for the others.
 */
#include "sync_protocol/error_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<ErrorResponse>) {
    namespace j = common::json;
    return j::record<ErrorResponse>(
        "ErrorResponse", j::omitted("message", &ErrorResponse::message),
        j::omitted("code", &ErrorResponse::code),
        j::omitted("retry_after_seconds", &ErrorResponse::retry_after_seconds));
}

}  // namespace corvane::sync_protocol

CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::ErrorResponse);
