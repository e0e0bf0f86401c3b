/*
 * Turns one JSON frame into a request to the desktop and one reply text. The frame is parsed
 * within limits, its action is looked up in a fixed route table, and its data goes through the
 * caller's transport, at most twice. The result, or an error object, is then wrapped together with
 * the request's id. Whether the route is a write steers the failures: one that may have taken
 * effect is reported as unknown instead of being sent again. Nothing is kept between frames.
 */
#include "desktop/bin/corvane_nmh.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "desktop/bin/frames.hpp"

namespace corvane::nmh {

namespace {

// The last field marks a write. It stops a resend after a transport failure and turns an unclear
// outcome into "write_unknown", so a writing route added with false could run twice.
constexpr std::array kRoutes{
    Route{"status", Method::get, "/api/status", false},
    Route{"lock", Method::post, "/api/lock", false},
    Route{"fill", Method::post, "/api/fill", false},
    Route{"totp", Method::post, "/api/totp", false},
    Route{"save", Method::post, "/api/save", true},
    Route{"match", Method::post, "/api/match", false},
    Route{"search", Method::post, "/api/search", false},
    Route{"clipboard_copy", Method::post, "/api/clipboard", true},
    Route{"get_items_by_ids", Method::post, "/api/items-by-ids", false},
    Route{"credential_candidate_put", Method::post, "/api/candidates/put", false},
    Route{"credential_candidate_list", Method::post, "/api/candidates/list", false},
    Route{"credential_candidate_commit", Method::post, "/api/candidates/commit", true},
    Route{"credential_candidate_delete", Method::post, "/api/candidates/delete", false},
};

constexpr std::string_view kUnknownAction = "unknown_action";
// These codes are more than reply text: the retry and the unknown-write decision compare against
// them.
constexpr std::string_view kTransport = "transport";
constexpr std::string_view kProtocol = "protocol";
constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kWriteUnknown = "write_unknown";

constexpr std::string_view kUnknownActionMessage = "Unknown native action";
constexpr std::string_view kUnavailable = "Desktop connection unavailable";
constexpr std::string_view kInterrupted = "Desktop response interrupted";
constexpr std::string_view kBodyTooLarge = "Desktop response too large";
constexpr std::string_view kInvalidAnswer = "Invalid desktop response";
constexpr std::string_view kRejected = "Desktop rejected the request";
constexpr std::string_view kWriteUnknownMessage =
    "Operation acknowledgement unavailable; verify in Corvane before retrying";
constexpr std::string_view kReplyTooLarge = "Native response too large";

std::string compact(const Json& value) { return value.dump(); }

// Errors sit under an "error" key, whereas a successful answer becomes the payload as it is.
Json error_payload(Json error_object) {
    Json payload = Json::object();
    payload["error"] = std::move(error_object);
    return payload;
}

// An attempt's error, and whether the desktop wrote it (then it is passed on as sent).
struct Failure {
    Json object;
    bool from_desktop = false;

    // The view points into the object, so it is valid only until that object is moved or changed.
    // Empty when the code is absent or not a string.
    std::string_view code() const {
        const auto found = object.find("code");
        if (found == object.end() || !found->is_string()) return {};
        return found->get_ref<const std::string&>();
    }
};

using Outcome = std::expected<Json, Failure>;

Outcome host_failure(std::string_view code, std::string_view message) {
    return std::unexpected(Failure{error(code, message), false});
}

bool is_ipc_error(const Json& value) {
    if (!value.is_object()) return false;
    const auto code = value.find("code");
    const auto message = value.find("message");
    return code != value.end() && code->is_string() && message != value.end() &&
           message->is_string();
}

// The body is decoded before the status is looked at, so a 200 with broken JSON is still a
// protocol error. For other statuses the desktop's own error comes before the generic ones: a 401
// with a code and message keeps that code, and a bare 401 becomes "unauthorized".
Outcome judge(const std::expected<HttpAnswer, NoAnswer>& answer) {
    if (!answer) return host_failure(kTransport, kUnavailable);
    auto value = decode_body(*answer);
    if (!value) return std::unexpected(Failure{std::move(value.error()), false});
    if (answer->status >= 200 && answer->status <= 299) return std::move(*value);
    // No redirect is followed, so a 3xx is a refusal like any other non-success status.
    if (is_ipc_error(*value)) return std::unexpected(Failure{std::move(*value), true});
    if (answer->status == 401) return host_failure(kUnauthorized, kRejected);
    return host_failure(kProtocol, kRejected);
}

// A rotated token is read afresh on the second attempt; a write that may have happened
// is never sent twice.
bool worth_retrying(const Route& route, const Failure& failure) {
    // A refused token is retried even for a write, a lost connection only for the rest: "search"
    // is sent again, "save" is not.
    const auto code = failure.code();
    return code == kUnauthorized || (code == kTransport && !route.write);
}

std::string reply_text(const Json& id, const Json& payload) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["payload"] = payload;
    return compact(reply);
}

}  // namespace

const Route* find_route(const Json& action) {
    // A frame without an action arrives here as null and so counts as unknown.
    if (!action.is_string()) return nullptr;
    const auto& name = action.get_ref<const std::string&>();
    for (const Route& route : kRoutes) {
        if (route.action == name) return &route;
    }
    return nullptr;
}

std::optional<Json> parse_json(std::string_view text) {
    // Needed because a callback returning false only drops that value and parsing goes on; without
    // the flag the caller would get a document with pieces silently missing.
    bool refused = false;
    // Numbers beyond double range would be written back as null, so they are refused too.
    const Json::parser_callback_t within_limits = [&refused](int depth, Json::parse_event_t event,
                                                             Json& parsed) {
        // The outermost container has depth 0, so kMaxJsonDepth nested levels pass and the next
        // one is refused.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            refused = true;
            return false;
        }
        if (event == Json::parse_event_t::value && parsed.is_number_float() &&
            !std::isfinite(parsed.get<double>())) {
            refused = true;
            return false;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), within_limits, /*allow_exceptions=*/false);
    if (refused || value.is_discarded()) return std::nullopt;
    return value;
}

Json error(std::string_view code, std::string_view message) {
    Json object = Json::object();
    object["code"] = code;
    object["message"] = message;
    return object;
}

std::expected<Json, Json> decode_body(const HttpAnswer& answer) {
    // Size is tested before interruption because the codes differ in effect: too large is a
    // protocol error and final, while a broken-off body is a transport error that a non-write
    // route tries again.
    if (answer.body_read == BodyRead::too_large || answer.body.size() > kMaxDesktopBody) {
        return std::unexpected(error(kProtocol, kBodyTooLarge));
    }
    if (answer.body_read == BodyRead::interrupted) {
        return std::unexpected(error(kTransport, kInterrupted));
    }
    auto value = parse_json(answer.body);
    if (!value) return std::unexpected(error(kProtocol, kInvalidAnswer));
    return std::move(*value);
}

Json relay(const Route& route, const Json& data, const Transport& transport) {
    std::optional<std::string> body;
    // A GET carries no body, so the data of "status" is ignored. A POST whose frame had no data
    // sends the text "null".
    if (route.method == Method::post) body = compact(data);

    Outcome outcome = judge(transport(route, body));
    // The second outcome replaces the first, whatever it is; there is no third attempt.
    if (!outcome && worth_retrying(route, outcome.error())) outcome = judge(transport(route, body));
    if (outcome) return std::move(*outcome);

    Failure& failure = outcome.error();
    const auto code = failure.code();
    // The desktop may have done the write although its answer was lost or unreadable: a "save"
    // answered by 200 and broken JSON ends here. An error the desktop wrote itself is a clear
    // answer and passes through. The code is a view into the failure's object, so it must be used
    // before the move below.
    if (route.write && !failure.from_desktop && (code == kTransport || code == kProtocol)) {
        return error_payload(error(kWriteUnknown, kWriteUnknownMessage));
    }
    return error_payload(std::move(failure.object));
}

std::string build_reply(const Json& id, const Json& payload) {
    std::string text = reply_text(id, payload);
    // The limit applies to the whole reply in bytes, id and wrapping included, so a payload that
    // fits alone may still be replaced by the error.
    if (text.size() <= kMaxFrameBytes) return text;
    const Json too_large = error_payload(error(kProtocol, kReplyTooLarge));
    text = reply_text(id, too_large);
    if (text.size() <= kMaxFrameBytes) return text;
    // An id too long to echo: the error still arrives, though it matches no request.
    return reply_text(nullptr, too_large);
}

std::optional<std::string> handle_frame(std::string_view frame, const Transport& transport) {
    auto message = parse_json(frame);
    // Only text that does not parse goes without a reply. Valid JSON that is no object, such as 5,
    // leaves all three values null and is answered with "unknown_action" and a null id.
    if (!message) return std::nullopt;

    Json id;
    Json action;
    Json data;
    if (message->is_object()) {
        if (auto found = message->find("id"); found != message->end()) id = std::move(*found);
        if (auto found = message->find("action"); found != message->end()) {
            action = std::move(*found);
        }
        if (auto found = message->find("data"); found != message->end()) {
            data = std::move(*found);
        }
    }

    const Route* route = find_route(action);
    const Json payload = route != nullptr
                             ? relay(*route, data, transport)
                             : error_payload(error(kUnknownAction, kUnknownActionMessage));
    return build_reply(id, payload);
}

}  // namespace corvane::nmh
