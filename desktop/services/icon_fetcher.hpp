// Fetches site icons over the open Internet, for the icon cache. Only https, only to
// public addresses: every address a name resolves to is checked before the socket
// connects, redirects may only lead to https, and the body and the time are bounded,
// so an item's domain can never make the program reach into the local network or its
// own local API. Calls block; the command runs them on the fetcher's own threads.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/time.hpp"

#include "desktop/services/favicon_cache.hpp"

namespace corvane::desktop {

inline constexpr std::size_t kMaxIconBytes = 99'999;
inline constexpr std::string_view kDefaultIconType = "image/x-icon";

struct IconFetchOptions {
    std::chrono::milliseconds timeout{10'000};  // each whole request
    long max_redirects = 10;
    std::size_t max_body = kMaxIconBytes;
    // The local API's port: never connected to, even by a test that allows loopback.
    std::optional<std::uint16_t> local_api_port;

    // Tests only, so that a loopback server can stand in for a web site: extra trust
    // for its certificate, "host:443:127.0.0.1:port" routes, and loopback allowed.
    std::string test_ca_file;
    std::vector<std::string> test_connect_to;
    bool test_allow_loopback = false;
};

struct FetchedIcon {
    std::vector<std::uint8_t> body;
    std::string content_type;
};

// True for a unicast address on the public Internet: no loopback, unspecified,
// private, shared, link-local, multicast, broadcast or reserved range, also when an
// IPv4 address is carried inside IPv6 (mapped, compatible, NAT64, 6to4).
bool is_public_address(const sockaddr* address, socklen_t length);

// The header value as the icon's media type, or "image/x-icon" when it is absent, empty
// or holds anything but visible ASCII, spaces and tabs.
std::string icon_content_type(const std::optional<std::string>& header);

// One GET of `url`: the final answer's body when its status is 2xx and the body holds 1
// to max_body bytes; nothing for any failure.
std::optional<FetchedIcon> fetch_icon(const std::string& url, const IconFetchOptions& options);

// "https://{domain}/favicon.ico", then "https://{domain}/apple-touch-icon.png"; the first
// that gives an icon makes the entry, fetched at the time `clock` then reads. Nothing for
// a refused domain.
std::optional<FaviconEntry> fetch_favicon(const std::string& domain,
                                          const IconFetchOptions& options,
                                          const common::Clock& clock);

// The threads the blocking fetches run on, shared by every call. The one pool of the
// program besides the async runtime's blocking pool: a site that is slow to answer holds
// up only other icons, never the commands' key derivation, database or cloud work.
boost::asio::thread_pool& icon_fetch_pool();

}  // namespace corvane::desktop
