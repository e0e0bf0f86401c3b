/*
 * Refuses with 403 any request that carries an Origin header and then, on a loopback listener
 * only, one whose Host names something else. A result of nullopt lets the request go on.
 */
#include "cloud/request_policy.hpp"

#include "cloud/answers.hpp"

namespace corvane::cloud {

namespace {

bool is_loopback_address(std::string_view address) {
    return address == "::1" || address.starts_with("127.");
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The host part of a Host value, without its port; empty when malformed.
std::string_view host_name(std::string_view value) {
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return {};
        // Only a port may follow the bracket: "[::1]:8080" gives "[::1]", while "[::1]x" counts as
        // malformed.
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return {};
        return value.substr(0, close + 1);
    }
    return value.substr(0, value.find(':'));
}

// The names a loopback listener answers to. The port is not compared: a tunnel
// may bring the requests in on another one.
bool loopback_host(std::string_view value, std::string_view listen_address) {
    const std::string_view host = host_name(value);
    if (iequals(host, "localhost")) return true;
    // An IPv6 listen address has no brackets but a Host value does, so "::1" (3 characters) needs
    // a host of 5. The length test comes first and keeps front and back off an empty view.
    if (listen_address.find(':') != std::string_view::npos)
        return host.size() == listen_address.size() + 2 && host.front() == '[' &&
               host.back() == ']' && host.substr(1, listen_address.size()) == listen_address;
    return host == listen_address;
}

}  // namespace

std::optional<HttpResponse> foreign_request_refusal(const HttpRequest& request,
                                                    std::string_view listen_address) {
    if (request.header("origin")) return message_answer(403, "Requests from web pages are refused");
    if (!is_loopback_address(listen_address)) return std::nullopt;
    const auto host = request.header("host");
    // A request without a Host header passes; only a wrong name is refused.
    if (host && !loopback_host(*host, listen_address))
        return message_answer(403, "Unknown host name");
    return std::nullopt;
}

}  // namespace corvane::cloud
