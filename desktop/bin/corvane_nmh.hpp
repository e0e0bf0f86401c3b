// The native messaging host's handling of one message: the action table, the desktop's
// answer read as a result or an error, the retry rules, and the reply to the browser.
// The HTTP transport is handed in, so that the rules can run without a desktop program.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::nmh {

using Json = nlohmann::json;

// The longest desktop answer body the host accepts: the reply must still fit in a frame.
inline constexpr std::size_t kMaxDesktopBody = 1'047'552;

// Deeper JSON is refused: writing a value back out recurses once per level.
inline constexpr int kMaxJsonDepth = 128;

enum class Method { get, post };

struct Route {
    std::string_view action;
    Method method;
    std::string_view path;
    // The effect of a write may have happened even when no answer arrived.
    bool write;
};

// The route of an action, or none when "action" is not a string naming one.
const Route* find_route(const Json& action);

enum class BodyRead {
    complete,
    interrupted,  // the connection failed or timed out while the body was arriving
    too_large,    // reading stopped after kMaxDesktopBody + 1 bytes
};

// The desktop's answer to one request, as far as it arrived.
struct HttpAnswer {
    long status = 0;
    std::string body;  // at most kMaxDesktopBody + 1 bytes
    BodyRead body_read = BodyRead::complete;
};

// No HTTP answer arrived: the files were unusable, the connection failed or timed out,
// or the listener on the port was not the user's own.
struct NoAnswer {};

// One request to the desktop: the route and, for POST routes, the JSON body.
using Transport = std::function<std::expected<HttpAnswer, NoAnswer>(
    const Route& route, const std::optional<std::string>& body)>;

// A JSON value that fits the limits above, or none.
std::optional<Json> parse_json(std::string_view text);

// The error object {"code", "message"}.
Json error(std::string_view code, std::string_view message);

// The answer's JSON value, or the error object for a body that is cut, too long or not JSON.
std::expected<Json, Json> decode_body(const HttpAnswer& answer);

// The payload for one action: the desktop's answer, or {"error": ...} after the retry rules.
Json relay(const Route& route, const Json& data, const Transport& transport);

// The compact reply {"id", "payload"}, replaced by an error when it would not fit a frame.
std::string build_reply(const Json& id, const Json& payload);

// The reply to one frame, or none when the frame is not JSON (the host then ends).
std::optional<std::string> handle_frame(std::string_view frame, const Transport& transport);

}  // namespace corvane::nmh
