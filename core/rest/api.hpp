// The steps every cloud REST call shares: join the base URL and the path, attach
// the bearer token, send once, test the status, decode the answer, and turn every
// failure into exactly one CoreError. No retries and no state: retrying is the
// business of the callers that need it.
//
// Failure mapping: no answer gives the network error with the client's description
// (map_err); a status outside 200..299 gives build_http_error; a 2xx answer that
// cannot be read or decoded gives the network error "error decoding response body".
// An answer the caller does not use may be empty: the service has acted, and
// failing would make the user repeat an action that already happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"

namespace corvane::core::rest {

inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kBodyReadError = "request or response body error";

// The base text immediately followed by the path: no slash added or removed.
std::string join_url(std::string_view base, std::string_view path);

// The standard reason phrase of a status, if it has one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_text(std::uint16_t status);

// The "retry-after" header as whole seconds: an optional "+" and up to 64 bits of
// decimal digits; 0 in every other case (absent, a date, negative, oversized).
std::uint64_t retry_after_hint(const HttpResponse& response);
// The answer body as UTF-8 text: the content type's charset (ISO-8859-1 and
// US-ASCII are converted, anything else is taken as UTF-8), invalid sequences
// replaced by U+FFFD. Empty when the body did not arrive whole.
std::string body_text(const HttpResponse& response);
// The answer body parsed as JSON; null when it is empty, unreadable or not JSON.
common::json::Value body_json(const HttpResponse& response);

// The CoreError for an answer with a failure status from `url` (the whole URL
// requested, query included). Answers about authentication (the URL names
// "/auth/2fa/" or "/auth/passkeys", or the body's "code" begins
// "auth/two_factor_") give the auth-expired or the authentication-request error;
// every other answer gives the network error "<url> → <status>[: <message>]".
CoreError build_http_error(const HttpResponse& response, std::string_view url);

// The network error carrying a description of the client or the JSON reader.
CoreError map_err(std::string_view description);
CoreError map_err(const TransportError& error);

// What a request does with a 2xx answer.
enum class Answer : std::uint8_t {
    Decode,  // read the whole body and decode it as the answer type
    Ignore,  // the body must be JSON of any kind (or empty); its content is unused
    Unread,  // status only: the body is not looked at
};

// A JSON request body: a record of the wire protocol (members in its declared
// order) or a generic value (keys ascending at every level). Wiped when dropped.
template <class T>
common::SecretString json_body(const T& body) {
    if constexpr (std::is_same_v<T, common::json::Value>) {
        const std::string text = common::json::dump(body);
        common::SecretString out(text);
        return out;
    } else {
        return common::json::write_secret(body);
    }
}

// One authorised request whose failures take the standard mapping. Gives the 2xx
// response, or the CoreError. `token` empty: no authorization header at all.
CoreResult<HttpResponse> exchange(const Transport& client, HttpRequest request);

// Decodes a 2xx response as T. T = common::json::Value takes any JSON value.
template <class T>
CoreResult<T> decode_answer(const HttpResponse& response) {
    if (response.body_error) return std::unexpected(map_err(*response.body_error));
    if constexpr (std::is_same_v<T, common::json::Value>) {
        auto value = common::json::parse(response.body.view());
        if (!value) return std::unexpected(map_err(kDecodeError));
        return std::move(*value);
    } else {
        auto value = common::json::read<T>(response.body.view());
        if (!value) return std::unexpected(map_err(kDecodeError));
        return std::move(*value);
    }
}

// Checks a 2xx answer whose content is not used.
CoreResult<void> accept_answer(const HttpResponse& response, Answer answer);

// The most an answer may bring, by endpoint class: a page of the sync pull, a push
// answer (conflicts carry both copies) and an emergency access's whole vault; the
// other answers of the sharing and emergency access (which carry items); and every
// other answer (tokens, keys, devices, a ticket), which is far smaller. A larger answer is not read
// into memory; the request fails with "response body too large".
inline constexpr std::size_t kMaxSyncAnswerBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxItemListAnswerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// The limit of the endpoint `url` names (the whole URL requested).
std::size_t answer_limit(std::string_view url);

// A request to `url` whose answer is limited by answer_limit; a caller that knows a
// tighter bound (an attachment chunk) sets its own.
HttpRequest make_request(Method method, std::string url, std::string_view token);

// GET with the bearer header; the answer decoded as T.
template <class T>
CoreResult<T> get_json(const Transport& client, std::string_view url, std::string_view token) {
    auto response = exchange(client, make_request(Method::Get, std::string(url), token));
    if (!response) return std::unexpected(std::move(response.error()));
    return decode_answer<T>(*response);
}

// POST of a JSON body with the bearer header; the answer decoded as T (a generic
// value by default).
template <class T = common::json::Value, class Body>
CoreResult<T> post_json(const Transport& client, std::string_view url, std::string_view token,
                        const Body& body) {
    HttpRequest request = make_request(Method::Post, std::string(url), token);
    request.body = json_body(body);
    auto response = exchange(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    return decode_answer<T>(*response);
}

// A request whose 2xx answer is not used (Answer::Ignore or Answer::Unread).
CoreResult<void> send_unused(const Transport& client, Method method, std::string url,
                             std::string_view token, std::optional<common::SecretString> body,
                             Answer answer);

template <class Body>
CoreResult<void> post_json_unused(const Transport& client, std::string_view url,
                                  std::string_view token, const Body& body) {
    return send_unused(client, Method::Post, std::string(url), token, json_body(body),
                       Answer::Ignore);
}

// A request whose failure status gives the network error "<label> → <status>",
// the answer's body dropped unread (the raw chunk requests and a few deletions).
CoreResult<HttpResponse> send_labelled(const Transport& client, const HttpRequest& request,
                                       std::string_view label);
// The answer of such a request read the same way, for requests sent in a batch.
CoreResult<HttpResponse> read_labelled(Transport::Answer answer, std::string_view label);

// "{}", the body of the requests that carry nothing.
inline common::SecretString empty_object() { return common::SecretString("{}"); }

}  // namespace corvane::core::rest
