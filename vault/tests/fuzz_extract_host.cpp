// Feeds arbitrary text to the host extraction and the suffix lookups that follow
// it on page matching, and to the web-address reading of saved candidates, checking
// the properties every caller relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/site_match.hpp"
#include "vault/url_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto host = corvane::vault::extract_host(text);
    if (host) {
        if (host->empty()) std::abort();
        for (char c : *host) {
            // A host is ASCII, lower-case, and never carries user info or white space.
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x80 || (c >= 'A' && c <= 'Z') || c == '@' || c == ' ' || c == '/' ||
                c == '\\')
                std::abort();
        }
        const auto domain = corvane::vault::registrable_domain(*host);
        if (domain && !host->ends_with(*domain) && !host->ends_with(*domain + ".")) std::abort();
        (void)corvane::vault::is_public_host(*host);
    }
    (void)corvane::vault::registrable_domain(text);
    (void)corvane::vault::is_public_host(text);

    // A web address serialises to printable ASCII without query or fragment, and that
    // text reads back as itself.
    if (const auto url = corvane::vault::parse_web_url(text)) {
        const std::string serialised = url->without_query();
        for (char c : serialised) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '\\') std::abort();
        }
        const auto again = corvane::vault::parse_web_url(serialised);
        if (!again || again->has_credentials || again->without_query() != serialised) std::abort();
    }
    return 0;
}
