#include "desktop/ipc/command.hpp"

namespace corvane::desktop {

std::string camel_case_key(std::string_view snake_name) {
    std::string key;
    key.reserve(snake_name.size());
    bool upper_next = false;
    for (const char c : snake_name) {
        if (c == '_') {
            upper_next = !key.empty();
            continue;
        }
        key.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper_next = false;
    }
    return key;
}

namespace detail {

void describe_simple(common::json::Writer& w, std::string_view type) {
    w.begin_object();
    w.key("type");
    w.string(type);
    w.end_object();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += key;
    return text;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " expected a value for key ";
    text += key;
    text += " but the IPC call used a bytes payload";
    return text;
}

}  // namespace detail

}  // namespace corvane::desktop
