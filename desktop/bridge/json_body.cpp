/*
 * Decides whether a request body may be handed to a route's typed JSON reader. check_json_body
 * looks at the content type, then walks the text for syntax and repeated keys; read_json_body
 * parses it into the route's type only after that. A refusal comes back as a finished plain-text
 * response.
 */
#include "desktop/bridge/json_body.hpp"

#include <set>

namespace corvane::desktop::bridge {

namespace {

namespace json = common::json;

// Changes only A to Z, so the result does not depend on the locale; blank text gives an empty
// string.
std::string lower_trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Walks one value, checking its syntax; `repeated` is set (and the walk goes on, so that
// a later syntax error still counts as one) when an object names a key twice.
json::Status walk(json::TextReader& reader, bool& repeated) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == json::Kind::Object) {
        if (auto begun = reader.begin_object(); !begun) return begun;
        // One set per object: {"a":{"a":1}} passes, while {"a":1,"a":2} sets repeated. The set
        // owns copies of the keys, because key is only a view that the next member overwrites.
        std::set<std::string, std::less<>> keys;
        std::string scratch;
        std::string_view key;
        for (bool first = true;; first = false) {
            auto more = reader.next_member(first, key, scratch);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (!keys.emplace(key).second) repeated = true;
            if (auto inner = walk(reader, repeated); !inner) return inner;
        }
    }
    if (*kind == json::Kind::Array) {
        if (auto begun = reader.begin_array(); !begun) return begun;
        for (bool first = true;; first = false) {
            auto more = reader.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (auto inner = walk(reader, repeated); !inner) return inner;
        }
    }
    return reader.skip_value();
}

}  // namespace

// Parameters from ';' on are cut off first, so "application/json; charset=utf-8" passes. The
// length test refuses a bare "application/+json", which has nothing before the plus sign.
bool is_json_content_type(std::string_view value) {
    const std::string type = lower_trimmed(value.substr(0, value.find(';')));
    if (type == "application/json") return true;
    return type.starts_with("application/") && type.ends_with("+json") &&
           type.size() > std::string_view("application/+json").size();
}

std::expected<void, HttpResponse> check_json_body(const HttpRequest& request) {
    const auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        return std::unexpected(
            text_response(415, "Expected request with `Content-Type: application/json`"));
    }
    json::TextReader reader(request.body);
    bool repeated = false;
    json::Status read = walk(reader, repeated);
    if (read) read = reader.finish();
    if (!read) {
        return std::unexpected(text_response(
            400, "Failed to parse the request body as JSON: " + read.error().to_string()));
    }
    // Judged after the syntax, so a body that repeats a key and is also malformed gets 400, not
    // 422.
    if (repeated) {
        return std::unexpected(text_response(
            422, "Failed to deserialize the JSON body into the target type: a key is repeated"));
    }
    return {};
}

HttpResponse unfit_body(const common::json::Error& error) {
    return text_response(
        422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

}  // namespace corvane::desktop::bridge
