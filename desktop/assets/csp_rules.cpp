/*
 * Reads the rules line by line, keeping the last unindented line as the current path pattern, and
 * rewrites each policy found under it so that its image sources are fixed. The pieces in between
 * are views into the caller's text, and the results are strings of their own.
 */
#include "desktop/assets/csp_rules.hpp"

#include <optional>
#include <vector>

namespace corvane::desktop::assets {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The carriage return is dropped here so that files with CRLF line ends give the same values.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::string enforce_image_sources(std::string_view policy) {
    std::vector<std::string_view> directives;
    // The fixed directive takes the place of the first img-src, further ones are dropped, and
    // without any it is appended. "default-src 'self'; img-src *; img-src https:" becomes
    // "default-src 'self'; img-src 'self' data:".
    bool replaced = false;
    std::size_t start = 0;
    // The last piece sets the start to size + 1, which ends the loop. An empty policy yields one
    // empty piece, which is skipped, and so only the image directive.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view directive = trim(policy.substr(start, end - start));
        if (!directive.empty()) {
            const std::string_view name = directive.substr(0, directive.find(' '));
            if (name == "img-src") {
                if (!replaced) directives.push_back(kImageSources);
                replaced = true;
            } else {
                directives.push_back(directive);
            }
        }
        start = end + 1;
    }
    if (!replaced) directives.push_back(kImageSources);
    std::string out;
    for (const std::string_view directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

// The format: a line with a path pattern, then indented "Name: value" lines.
std::expected<CspRules, std::string> parse_csp_rules(std::string_view headers_file) {
    std::optional<std::string> every_page;
    std::optional<std::string> entry_page;
    std::string_view rule;
    std::size_t start = 0;
    while (start < headers_file.size()) {
        std::size_t end = headers_file.find('\n', start);
        if (end == std::string_view::npos) end = headers_file.size();
        const std::string_view raw = headers_file.substr(start, end - start);
        start = end + 1;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // Looks at the untrimmed line, which cannot be empty here because its trimmed form is not.
        const bool indented = raw.front() == ' ' || raw.front() == '\t';
        if (!indented) {
            rule = line;
            continue;
        }
        // The first colon ends the header name; later ones, as in "data:", stay in the policy.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) != "Content-Security-Policy") continue;
        std::string policy = enforce_image_sources(trim(line.substr(colon + 1)));
        // Patterns are compared as text, not matched. A later policy for the same pattern replaces
        // the earlier one.
        if (rule == "/*") every_page = std::move(policy);
        if (rule == "/index.html") entry_page = std::move(policy);
    }
    if (!every_page) return std::unexpected(std::string("no Content-Security-Policy rule for /*"));
    if (!entry_page) {
        return std::unexpected(std::string("no Content-Security-Policy rule for /index.html"));
    }
    return CspRules{std::move(*every_page), std::move(*entry_page)};
}

}  // namespace corvane::desktop::assets
