/*
 * Builds the HTTP answers and WebSocket notices that the routes return or send, and holds two
 * small text checks for their input. The error helpers put their text into a wire::ErrorResponse
 * and pass it through json_answer, so one record type shapes every error body. Storage errors
 * enter at storage_failure, which logs the detail and picks the answer. Nothing here keeps state
 * between calls.
 */
#include "cloud/answers.hpp"

#include "common/log.hpp"
#include "sync_protocol/error_messages.hpp"

namespace corvane::cloud {

namespace wire = corvane::sync_protocol;

// Sets no content type, so the default of HttpResponse applies; no_content overrides that default.
HttpResponse json_answer(unsigned status, std::string body) {
    return HttpResponse{.status = status, .headers = {}, .body = std::move(body)};
}

// A 204 carries no body, so the content type is emptied as well.
HttpResponse no_content() {
    return HttpResponse{.status = 204, .headers = {}, .body = {}, .content_type = {}};
}

HttpResponse message_answer(unsigned status, std::string_view text) {
    return json_answer(status,
                       common::json::write(wire::ErrorResponse{
                           .message = std::string(text), .code = {}, .retry_after_seconds = {}}));
}

HttpResponse code_answer(unsigned status, std::string_view code) {
    return json_answer(status,
                       common::json::write(wire::ErrorResponse{
                           .message = {}, .code = std::string(code), .retry_after_seconds = {}}));
}

HttpResponse unauthorized() { return message_answer(401, "unauthorized"); }

HttpResponse internal_error() { return message_answer(500, "Internal server error"); }

// The engine's message goes to the log only; the caller gets a fixed text. The full flag is tested
// first, so that a full disk gives 507 and can be told from other failures, which give 500.
HttpResponse storage_failure(std::string_view what, const DbError& error) {
    common::log_error("cloud: " + std::string(what) + " failed: " + error.message);
    if (error.full) return storage_full();
    return internal_error();
}

HttpResponse storage_full() {
    return json_answer(
        507, common::json::write(wire::ErrorResponse{.message = "The service's storage is full",
                                                     .code = "storage/full",
                                                     .retry_after_seconds = {}}));
}

HttpResponse storage_quota_full(std::int64_t quota_bytes) {
    return json_answer(507, common::json::write(wire::ErrorResponse{
                                .message = "The service's storage quota of " +
                                           std::to_string(quota_bytes) + " bytes is full",
                                .code = "storage/quota_full",
                                .retry_after_seconds = {}}));
}

// One number feeds both places, so they cannot disagree: for 30 the body carries
// retry_after_seconds 30 and the header carries "30".
HttpResponse rate_limited(std::uint64_t retry_after_seconds) {
    auto answer = json_answer(429, common::json::write(wire::ErrorResponse{
                                       .message = "Too many attempts; try again later",
                                       .code = "rate_limit/exceeded",
                                       .retry_after_seconds = retry_after_seconds}));
    // HTTP header names ignore case, so the lower-case spelling is equivalent.
    answer.headers.emplace_back("retry-after", std::to_string(retry_after_seconds));
    return answer;
}

std::string notice(std::string_view type) {
    common::json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(type);
    w.end_object();
    return w.take_string();
}

// notice("force_logout", "account_deleted") gives
// {"type":"force_logout","reason":"account_deleted"}. Every key must be followed by its value
// before the next key.
std::string notice(std::string_view type, std::string_view reason) {
    common::json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("reason");
    w.string(reason);
    w.end_object();
    return w.take_string();
}

// The revision is written as a number, not a string: 7 gives {"type":"sync_notify","revision":7}.
std::string sync_notice(std::int64_t revision) {
    common::json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("sync_notify");
    w.key("revision");
    w.integer(revision);
    w.end_object();
    return w.take_string();
}

// Upper-case digits are refused, so a hash has one spelling and can be compared as text. A text of
// 63 or 65 characters fails before any character is read.
bool is_hash_hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Returns a view into the caller's text and copies nothing, so that text must stay alive. Inner
// blanks are kept: " a b " becomes "a b", and blanks alone become an empty view.
std::string_view trim(std::string_view text) noexcept {
    const auto space = [](char c) {
        // Listed by hand because std::isspace depends on the locale and is undefined for negative
        // char values, which UTF-8 bytes above 0x7F can be.
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace corvane::cloud
