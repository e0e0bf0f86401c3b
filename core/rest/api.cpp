/*
 * Builds service requests, sends them and turns answers into values or CoreErrors. make_request
 * sets the bearer and a size limit chosen from the URL; exchange sends and lets only 200 to 299
 * through; accept_answer then decides how strictly an unused body is checked. Refusals go through
 * build_http_error, which separates authentication errors from network errors. The labelled pair
 * is a simpler route that names the call by a label and leaves the error body out.
 */
#include "core/rest/api.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/rest/endpoint_error.hpp"

namespace corvane::core::rest {
namespace {

struct Phrase {
    // The key of a linear search; `text` views a string literal, so a phrase handed out stays
    // valid for the whole run.
    std::uint16_t status;
    std::string_view text;
};

// The IANA registry's phrases.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The charset parameter of a content type, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
    const std::string type = common::ascii_lower(content_type);
    // For `text/plain; Charset="ISO-8859-1"; x=y` the value starts 8 characters on, after
    // "charset=", ends at the next semicolon and loses its quotes, giving iso-8859-1.
    const auto at = type.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view value = std::string_view(type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == '"' || value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.remove_suffix(1);
    // Copied because `value` views the local `type`.
    return std::string(value);
}

// Accepts a number held as unsigned or as signed, as long as it is not negative. On false `out` is
// left untouched, so a caller's default survives.
bool non_negative_integer(const common::json::Value& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return true;
    }
    return false;
}

// The pointer leads into `v` and is good only while `v` lives unchanged. Null covers a non-object,
// a missing member and a member that is not a string.
const std::string* string_member(const common::json::Value& v, const char* name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

// Plain concatenation: the path must bring its own leading slash, and a base ending in one gives
// two.
std::string join_url(std::string_view base, std::string_view path) {
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base);
    url.append(path);
    return url;
}

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
    for (const auto& phrase : kPhrases) {
        if (phrase.status == status) return phrase.text;
    }
    return std::nullopt;
}

std::string status_text(std::uint16_t status) {
    const auto phrase = reason_phrase(status);
    // Gives "404 Not Found", or "599 <unknown status code>" for a status outside the table.
    return std::to_string(status) + " " +
           std::string(phrase ? *phrase : std::string_view("<unknown status code>"));
}

// Reads only the form in seconds. A missing header, an HTTP date or any other text gives 0, which
// therefore also means that there is no hint.
std::uint64_t retry_after_hint(const HttpResponse& response) {
    const auto value = response.header("retry-after");
    if (!value) return 0;
    std::string_view text = *value;
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return !(u == '\t' || (u >= 0x20 && u < 0x7F));
        })) {
        return 0;
    }
    // One plus sign is allowed, as from_chars would refuse it: "+30" reads as 30, while "++30"
    // fails the digit check and gives 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Digits too large for 64 bits end here and count as no hint.
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return seconds;
}

std::string body_text(const HttpResponse& response) {
    if (response.body_error) return {};
    const std::string charset = charset_of(response.header("content-type").value_or(""));
    const std::string_view bytes = response.body.view();
    // In Latin-1 each byte is its own code point, so 0xE9 becomes U+00E9, two bytes in UTF-8. The
    // cast to unsigned char matters where char is signed, since 0xE9 would be negative there.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string out;
        out.reserve(bytes.size());
        for (char c : bytes) common::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    // Any other charset, named or missing, is treated as UTF-8.
    return common::sanitize_utf8(bytes);
}

common::json::Value body_json(const HttpResponse& response) {
    // Null stands for an unreadable body, for text that is not JSON and for a literal null;
    // callers cannot tell them apart.
    if (response.body_error) return nullptr;
    auto value = common::json::parse(body_text(response));
    return value ? std::move(*value) : common::json::Value(nullptr);
}

CoreError build_http_error(const HttpResponse& response, std::string_view url) {
    const std::uint64_t hint = retry_after_hint(response);
    const std::string text = body_text(response);
    common::json::Value body = nullptr;
    if (auto parsed = common::json::parse(text)) body = std::move(*parsed);

    // `code` points into `body`, so `body` must stay unchanged until the last use of it.
    const std::string* code = string_member(body, "code");
    // Either sign is enough: the URL of a passkey or second-factor call, or a two-factor code in
    // the body of any other call.
    const bool about_auth = url.find("/auth/2fa/") != std::string_view::npos ||
                            url.find("/auth/passkeys") != std::string_view::npos ||
                            (code != nullptr && code->starts_with("auth/two_factor_"));
    if (about_auth) {
        // The service's code wins over the status. Without one, 401 counts as an invalid token and
        // so ends as auth_expired, and any other status as unavailable.
        std::string cloud_code = code != nullptr          ? *code
                                 : response.status == 401 ? std::string("auth/invalid_token")
                                                          : std::string("auth/unavailable");
        if (cloud_code == "auth/invalid_token") return CoreError::auth_expired();
        std::uint64_t retry = hint;
        if (body.is_object()) {
            const auto it = body.find("retry_after_seconds");
            std::uint64_t seconds = 0;
            // The body's value replaces the header's, even when it is 0: a header of 30 with a
            // body of 5 gives 5. A negative or non-numeric member leaves the header's hint in
            // place.
            if (it != body.end() && non_negative_integer(*it, seconds)) retry = seconds;
        }
        return CoreError::auth_request(std::move(cloud_code), retry);
    }

    // The body's message or the body itself, cut alike: either can be of any size.
    const std::string* member = string_member(body, "message");
    // Without a "message" string the whole body text is shown instead.
    const std::string message = service_text(member != nullptr ? *member : text);
    std::string out(url);
    out += " → ";
    out += status_text(response.status);
    // An empty body leaves the text at URL, arrow and status, without a dangling colon.
    if (!message.empty()) {
        out += ": ";
        out += message;
    }
    return CoreError::network(std::move(out));
}

CoreError map_err(std::string_view description) {
    return CoreError::network(std::string(description));
}

CoreError map_err(const TransportError& error) { return map_err(error.description); }

std::size_t answer_limit(std::string_view url) {
    // The path's own segments, whatever the base before them: "/sync" ends the path
    // of the pull (before its query) and of the push.
    const std::string_view path = url.substr(0, url.find('?'));
    // The pull, the push, and the grantor's whole vault of an emergency access.
    if (path.ends_with("/sync") || path.ends_with("/emergency-access/vault")) {
        return kMaxSyncAnswerBytes;
    }
    // Tested after the exact endings above, because "/emergency-access/vault" contains
    // "/emergency" too and would otherwise get the item-list limit.
    if (path.find("/shares") != std::string_view::npos ||
        path.find("/emergency") != std::string_view::npos) {
        return kMaxItemListAnswerBytes;
    }
    return kMaxAnswerBytes;
}

HttpRequest make_request(Method method, std::string url, std::string_view token) {
    HttpRequest request;
    request.method = method;
    // Has to come before the next line, which moves `url` away.
    request.max_body_bytes = answer_limit(url);
    request.url = std::move(url);
    if (!token.empty()) request.bearer = common::SecretString(token);
    return request;
}

CoreResult<HttpResponse> exchange(const Transport& client, HttpRequest request) {
    auto response = client.send(request);
    if (!response) return std::unexpected(map_err(response.error()));
    if (response->status < 200 || response->status > 299) {
        // `request` is still whole here, as send was given it without a move, so the error can
        // name the URL.
        return std::unexpected(build_http_error(*response, request.url));
    }
    return std::move(*response);
}

CoreResult<void> accept_answer(const HttpResponse& response, Answer answer) {
    switch (answer) {
        case Answer::Unread:
            return {};
        case Answer::Ignore:
            // The status was fine but the body did not arrive whole; this still counts as a
            // failure, unlike with Unread.
            if (response.body_error) return std::unexpected(map_err(*response.body_error));
            // An empty body is accepted before parsing, since empty text is not valid JSON and
            // would be refused.
            if (response.body.empty()) return {};
            if (!common::json::parse(response.body.view())) {
                return std::unexpected(map_err(kDecodeError));
            }
            return {};
        case Answer::Decode:
            break;
    }
    // Decoded as a generic value just for the check; the result is dropped and only a decoding
    // error is passed on.
    auto decoded = decode_answer<common::json::Value>(response);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return {};
}

CoreResult<void> send_unused(const Transport& client, Method method, std::string url,
                             std::string_view token, std::optional<common::SecretString> body,
                             Answer answer) {
    HttpRequest request = make_request(method, std::move(url), token);
    if (body) request.body = std::move(*body);
    auto response = exchange(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    // Reached only for a 2xx answer, as exchange has already turned the rest into errors.
    return accept_answer(*response, answer);
}

CoreResult<HttpResponse> send_labelled(const Transport& client, const HttpRequest& request,
                                       std::string_view label) {
    // The judging is a function of its own, so an answer obtained in another way can be passed to
    // read_labelled directly.
    return read_labelled(client.send(request), label);
}

CoreResult<HttpResponse> read_labelled(Transport::Answer response, std::string_view label) {
    if (!response) return std::unexpected(map_err(response.error()));
    if (response->status < 200 || response->status > 299) {
        // Names the label and the status only: neither the URL nor the service's message appears,
        // and no authentication error is singled out.
        return std::unexpected(
            CoreError::network(std::string(label) + " → " + status_text(response->status)));
    }
    return std::move(*response);
}

}  // namespace corvane::core::rest
