/*
 * Turns texts handed over as links into one ASCII form and emits each accepted one to the shell as
 * JSON. A text is trimmed, measured, stripped of tabs and line breaks, matched against the scheme
 * and then percent-encoded, in that order. One that fails a step is skipped and the rest go on;
 * the log line is fixed, so no link text reaches it.
 */
#include "desktop/services/deep_link.hpp"

#include "common/json/value.hpp"
#include "common/log.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {

namespace {

// The cast matters where char is signed: without it the bytes of a UTF-8 letter would be negative
// and be trimmed as controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Characters a URL never holds as they are; a '%' stays, as it begins an escape.
bool needs_escape(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '\\' ||
           c == '^' || c == '{' || c == '}' || c == '|';
}

}  // namespace

std::optional<std::string> normalize_deep_link(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    // Measured after trimming but before tabs and line breaks go. The result can be longer than
    // the limit, as an escaped byte takes three.
    if (text.size() > kMaxDeepLinkLength) return std::nullopt;

    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }

    const std::size_t colon = cleaned.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = cleaned[i];
        if (!is_scheme_char(c)) return std::nullopt;
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (scheme != kDeepLinkScheme) return std::nullopt;

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = scheme + ":";
    for (std::size_t i = colon + 1; i < cleaned.size(); ++i) {
        const auto c = static_cast<unsigned char>(cleaned[i]);
        // Works byte by byte: "é" (C3 A9) becomes "%C3%A9", while an existing "%20" passes
        // unchanged instead of turning into "%2520".
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string deep_link_payload(std::string_view url) {
    common::json::Value payload = common::json::Value::object();
    payload["url"] = std::string(url);
    return common::json::dump(payload);
}

std::size_t handle_deep_links(std::span<const std::string> links, Shell& shell) {
    std::size_t emitted = 0;
    for (const std::string& link : links) {
        auto url = normalize_deep_link(link);
        if (!url) continue;
        common::log_info("Deep link received");
        shell.emit("deep-link", deep_link_payload(*url));
        ++emitted;
    }
    return emitted;
}

}  // namespace corvane::desktop
