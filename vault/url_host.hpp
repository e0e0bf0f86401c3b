// The host of a URL text, read the way browsers read it (the WHATWG URL parser,
// followed only as far as the host and port). Site matching is built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::vault {

struct UrlHost {
    enum class Kind {
        failure,  // the text is not an absolute URL
        no_host,  // a URL without a host, such as mailto: or an opaque path
        host,     // a URL with a host; the host may be empty (file:///etc)
    };
    Kind kind = Kind::failure;
    // The serialised host: a domain in ASCII after IDNA, dotted-decimal IPv4,
    // bracketed compressed IPv6, or the percent-encoded host of another scheme in
    // the case it was written. Never a user name, password or port.
    std::string host;
    // The text began with a scheme and a colon; a failure then lies in what
    // follows the scheme.
    bool has_scheme = false;
};

// Parses text as an absolute URL with no base URL.
[[nodiscard]] UrlHost parse_url_host(std::string_view text);

// An absolute URL of the schemes http, https, ws, wss and ftp, read by the same rules up to
// the end of its path; the query and the fragment are not kept.
struct WebUrl {
    std::string scheme;  // lower case
    // A user name or a password was given (neither is kept).
    bool has_credentials = false;
    std::string host;  // as in UrlHost, never empty
    std::string port;  // decimal digits without leading zeros; empty for none or the default
    std::string path;  // percent-encoded, dot segments resolved, starting with "/"

    // scheme "://" host [":" port] path: the URL's serialisation without query and fragment.
    std::string without_query() const;
};

// None when the text is not such a URL.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace corvane::vault
