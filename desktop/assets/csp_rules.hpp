// The content-security policies the interface's build states in its "_headers" rules,
// turned into the header values the asset scheme sends.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::desktop::assets {

struct CspRules {
    std::string every_page;  // rule "/*"
    std::string entry_page;  // rule "/index.html": adds the inline bootstrap's hash
};

// Reads the "Content-Security-Policy" lines of the rules for "/*" and "/index.html" and
// applies `enforce_image_sources` to both. Fails when either rule is missing.
std::expected<CspRules, std::string> parse_csp_rules(std::string_view headers_file);

// Site icons reach the page as data URLs and the page opens no connection of its own,
// so images come only from the application and data URLs, whatever the build allowed.
std::string enforce_image_sources(std::string_view policy);

inline constexpr std::string_view kImageSources = "img-src 'self' data:";

}  // namespace corvane::desktop::assets
