// The answer shapes every route shares: JSON bodies, {"message"} and {"code"}
// errors, the rate-limit answer, and strict reading of request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.hpp"
#include "cloud/sqlite.hpp"
#include "common/json/json.hpp"

namespace corvane::cloud {

HttpResponse json_answer(unsigned status, std::string body);
HttpResponse no_content();
// {"message": text}
HttpResponse message_answer(unsigned status, std::string_view text);
// {"code": code}
HttpResponse code_answer(unsigned status, std::string_view code);
HttpResponse unauthorized();
HttpResponse internal_error();
// Logs what failed (the engine's text holds no values) and answers 500, or 507
// when the disk is full.
HttpResponse storage_failure(std::string_view what, const DbError& error);
// 507 {"message","code":"storage/full"}: the disk is full.
HttpResponse storage_full();
// 507 {"message" naming the quota,"code":"storage/quota_full"}: the service's
// configured total is reached.
HttpResponse storage_quota_full(std::int64_t quota_bytes);
// 429 with the wait in the body and in "Retry-After".
HttpResponse rate_limited(std::uint64_t retry_after_seconds);

// WebSocket notices: {"type"}, {"type","reason"}, {"type":"sync_notify","revision"}.
std::string notice(std::string_view type);
std::string notice(std::string_view type, std::string_view reason);
std::string sync_notice(std::int64_t revision);

template <class T>
std::optional<T> read_body(const HttpRequest& request, HttpResponse& refusal) {
    auto read = common::json::read<T>(std::string_view(request.body));
    if (!read) {
        // The reader's text names a member and a position, never a value.
        refusal = message_answer(400, "Invalid request body: " + read.error().to_string());
        return std::nullopt;
    }
    return std::move(*read);
}

// 64 lower-case hexadecimal characters: the only form a hash travels in.
bool is_hash_hex(std::string_view text) noexcept;

// Unicode-agnostic trim of ASCII white space.
std::string_view trim(std::string_view text) noexcept;

}  // namespace corvane::cloud
