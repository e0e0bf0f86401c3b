/*
 * Downloads a site's icon through libcurl and hands it back with a cleaned-up media type, or
 * nothing on failure. A fetch sets up one curl handle and one `Transfer` on the stack; the socket,
 * header and body callbacks all receive that `Transfer`, which carries the caller's options in and
 * the collected answer out. The socket callback is where an address is judged, so name lookups and
 * redirects pass through the same test. After the transfer, the status and the body decide whether
 * there is an icon. The favicon lookup runs such fetches one after the other and stamps the first
 * success.
 */
#include "desktop/services/icon_fetcher.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/time.hpp"

namespace corvane::desktop {
namespace {

bool public_ipv4(std::uint32_t a) {  // host byte order
    const auto in = [a](std::uint32_t network, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == network;
    };
    return !(in(0x00000000, 8)       // "this" network
             || in(0x0a000000, 8)    // private
             || in(0x64400000, 10)   // shared (carrier-grade NAT)
             || in(0x7f000000, 8)    // loopback
             || in(0xa9fe0000, 16)   // link-local
             || in(0xac100000, 12)   // private
             || in(0xc0000000, 24)   // protocol assignments
             || in(0xc0000200, 24)   // documentation
             || in(0xc0a80000, 16)   // private
             || in(0xc6120000, 15)   // benchmarking
             || in(0xc6336400, 24)   // documentation
             || in(0xcb007100, 24)   // documentation
             || in(0xe0000000, 4)    // multicast
             || in(0xf0000000, 4));  // reserved, broadcast
}

std::uint32_t ipv4_at(const std::uint8_t* b) {
    // Each byte is widened before its shift, since a byte of 128 or more moved up 24 places would
    // not fit a signed int. Bytes c0 a8 01 02 give 0xc0a80102.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

bool public_ipv6(const std::uint8_t* b) {
    const auto all_zero = [b](int from, int to) {
        return std::all_of(b + from, b + to, [](std::uint8_t x) { return x == 0; });
    };
    if (all_zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return public_ipv4(ipv4_at(b + 12));
    if (all_zero(0, 12)) return false;  // unspecified, loopback, IPv4-compatible
    // 64:ff9b::/96 (NAT64) carries an IPv4 address in its last four bytes.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(4, 12))
        return public_ipv4(ipv4_at(b + 12));
    // The IPv4 address sits right after the 2002 prefix, in bytes 2 to 5, so 2002:c0a8:0101:: is
    // judged as 192.168.1.1.
    if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4(ipv4_at(b + 2));            // 6to4
    if ((b[0] & 0xfe) == 0xfc) return false;                                         // unique local
    // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
    // match here, and fec0 to feff on the next line.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                         // site-local
    if (b[0] == 0xff) return false;                                                  // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // doc
    if (b[0] == 0x01 && all_zero(1, 8)) return false;                                // discard-only
    return true;
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
}

std::uint16_t port_of(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

// State of one fetch, shared by the curl callbacks. It borrows the options, which must outlive the
// transfer.
struct Transfer {
    const IconFetchOptions* options = nullptr;
    std::vector<std::uint8_t> body;
    std::optional<std::string> content_type;  // of the latest response
    bool too_big = false;
};

bool may_connect(const IconFetchOptions& options, const sockaddr* address, socklen_t length) {
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return false;
    const bool loopback = is_loopback(address);
    // Comes before the test allowance below, so that allowance can never open the local API's
    // port.
    if (loopback && options.local_api_port && port_of(address) == *options.local_api_port)
        return false;
    if (loopback && options.test_allow_loopback) return true;
    return is_public_address(address, length);
}

// Checked before every connect, after name resolution: what the name resolved to,
// including on a redirect, is what gets connected to.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const auto& transfer = *static_cast<const Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!may_connect(*transfer.options, &address->addr, address->addrlen)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A header line arrives with its line ending, so CR and LF are stripped at this end too. The
    // result is a view into the caller's text.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// libcurl passes one whole header line per call, without a terminating null. Returning any count
// other than the one received would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer): only the last counts.
        transfer.content_type.reset();
        transfer.body.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // Once a content type is stored, later ones in the same response are ignored.
    if (colon == std::string_view::npos || transfer.content_type) return size * count;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive; only ASCII letters are lowered, whatever the locale.
    std::ranges::transform(name, name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name == "content-type")
        transfer.content_type = std::string(trim_ows(line.substr(colon + 1)));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before the append, so the body never grows past the limit. With 99,999 allowed and
    // 99,000 held, a chunk of 999 fits and one of 1,000 ends the transfer.
    if (transfer.body.size() + n > transfer.options->max_body) {
        transfer.too_big = true;
        return 0;  // ends the transfer
    }
    transfer.body.insert(transfer.body.end(), data, data + n);
    return n;
}

void global_init() {
    // Fetches may start on several threads at once, and curl's global set-up should run a single
    // time before any handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
    // The length must cover the whole structure before it is read; a shorter address, or another
    // family, is not public.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return public_ipv4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public_ipv6(v6->sin6_addr.s6_addr);
    }
    return false;
}

std::string icon_content_type(const std::optional<std::string>& header) {
    if (!header || header->empty()) return std::string(kDefaultIconType);
    const bool printable = std::ranges::all_of(*header, [](char c) {
        // As a plain signed char, a byte from 0x80 up would be negative; the cast makes the range
        // test plain.
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
    return printable ? *header : std::string(kDefaultIconType);
}

std::optional<FetchedIcon> fetch_icon(const std::string& url, const IconFetchOptions& options) {
    global_init();
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return std::nullopt;
    CURL* h = easy.get();
    Transfer transfer;
    transfer.options = &options;
    Slist routes(nullptr, &curl_slist_free_all);
    for (const auto& route : options.test_connect_to) {
        // On failure the append returns null and leaves the old list alone, still owned by
        // `routes`. On success it returns the list's head, usually the same pointer, so ownership
        // is released before the reset; otherwise the reset would free the list it is about to
        // keep.
        curl_slist* more = curl_slist_append(routes.get(), route.c_str());
        if (more == nullptr) return std::nullopt;
        (void)routes.release();
        routes.reset(more);
    }
    // The chain stops at the first option curl refuses and the fetch is then given up, so no
    // request goes out lacking the https limit, the address check or the certificate checks.
    const bool set =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // A proxy would be what gets connected to, so none is used, whatever the
        // environment says.
        curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        (options.test_ca_file.empty() ||
         curl_easy_setopt(h, CURLOPT_CAINFO, options.test_ca_file.c_str()) == CURLE_OK) &&
        (!routes || curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes.get()) == CURLE_OK);
    if (!set) return std::nullopt;
    // A body over the limit already surfaces as a write error, because the callback took fewer
    // bytes than it was given.
    if (curl_easy_perform(h) != CURLE_OK || transfer.too_big) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    if (status < 200 || status > 299) return std::nullopt;
    if (transfer.body.empty()) return std::nullopt;
    return FetchedIcon{.body = std::move(transfer.body),
                       .content_type = icon_content_type(transfer.content_type)};
}

std::optional<FaviconEntry> fetch_favicon(const std::string& domain,
                                          const IconFetchOptions& options,
                                          const common::Clock& clock) {
    // The domain is pasted straight into the URL below, so it has to pass this test first.
    if (!is_fetchable_domain(domain)) return std::nullopt;
    for (const char* path : {"/favicon.ico", "/apple-touch-icon.png"}) {
        auto icon = fetch_icon("https://" + domain + path, options);
        // Any failure, be it a timeout, a 404 or an empty body, moves on to the next path. Each
        // request has its own timeout, so with the default 10 seconds a call can block for about
        // 20.
        if (!icon) continue;
        return FaviconEntry{.domain = domain,
                            .data = std::move(icon->body),
                            .content_type = std::move(icon->content_type),
                            .fetched_at = common::format_rfc3339_offset(clock.now())};
    }
    return std::nullopt;
}

boost::asio::thread_pool& icon_fetch_pool() {
    // Lives until the process ends: a fetch still waiting on the network at exit
    // must not hold up the exit.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

}  // namespace corvane::desktop
