#include "vault/site_match.hpp"

#include "common/secret.hpp"
#include "vault/public_suffix.hpp"
#include "vault/unicode_text.hpp"
#include "vault/url_host.hpp"

namespace corvane::vault {
namespace {

std::optional<std::string> usable_host(UrlHost parsed) {
    // The empty host of "file:///path" or "foo://" names no site.
    if (parsed.kind != UrlHost::Kind::host || parsed.host.empty()) return std::nullopt;
    // A serialised host is ASCII (punycode, percent-encoding, IP literals), so this
    // equals full Unicode lower-casing; it only changes hosts of other schemes.
    for (char& c : parsed.host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::move(parsed.host);
}

struct SuffixLookup {
    std::string text;        // trimmed and lower-cased
    bool final_dot = false;  // text ends with "." and the empty label after it is ignored
    PublicSuffix suffix;     // within text without its final dot
};

std::optional<SuffixLookup> look_up(std::string_view host) {
    SuffixLookup lookup;
    lookup.text = to_lower_full(trim_white_space(host));
    if (lookup.text.empty()) return std::nullopt;
    std::string_view body = lookup.text;
    if (body.ends_with('.')) {
        lookup.final_dot = true;
        body.remove_suffix(1);
    }
    if (body.empty()) return std::nullopt;
    lookup.suffix = find_public_suffix(body);
    return lookup;
}

std::optional<std::string> registrable_from(const SuffixLookup& lookup) {
    const std::size_t suffix_length = lookup.suffix.length + (lookup.final_dot ? 1 : 0);
    // Room is needed for a dot and at least one character in front of the suffix.
    if (lookup.text.size() < suffix_length + 2) return std::nullopt;
    std::string_view body = lookup.text;
    if (lookup.final_dot) body.remove_suffix(1);
    const std::size_t separator = body.size() - lookup.suffix.length - 1;
    const std::size_t previous_dot =
        separator == 0 ? std::string_view::npos : body.rfind('.', separator - 1);
    const std::size_t start = previous_dot == std::string_view::npos ? 0 : previous_dot + 1;
    return std::string(body.substr(start));
}

}  // namespace

std::optional<std::string> extract_host(std::string_view text) {
    UrlHost parsed = parse_url_host(text);
    if (parsed.kind == UrlHost::Kind::failure) {
        const std::string_view trimmed = trim_white_space(text);
        // A text that already names a scheme failed as the URL it claims to be;
        // prefixing another scheme would only turn its scheme into the host
        // ("https://exa mple.com" or "https:/exa mple.com" would give "https").
        // A "://" further on, in a path or query, names no scheme of this text.
        const auto separator = trimmed.find("://");
        const bool names_scheme =
            separator != std::string_view::npos && separator < trimmed.find_first_of("/?#\\");
        if (parsed.has_scheme || names_scheme) return std::nullopt;
        // Wiping memory: the text may carry a user name and password.
        common::SecretString retry("https://");
        retry.append(trimmed);
        parsed = parse_url_host(retry.view());
    }
    return usable_host(std::move(parsed));
}

std::optional<std::string> registrable_domain(std::string_view host) {
    const auto lookup = look_up(host);
    if (!lookup) return std::nullopt;
    return registrable_from(*lookup);
}

bool is_public_host(std::string_view host) {
    const auto lookup = look_up(host);
    if (!lookup || !lookup->suffix.listed) return false;
    return registrable_from(*lookup).has_value();
}

}  // namespace corvane::vault
