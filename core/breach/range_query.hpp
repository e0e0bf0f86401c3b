// The breach check's range queries, by k-anonymity: only the first five hexadecimal
// digits of a password's SHA-1 leave the device, and the answer's suffixes are
// compared here. Every request of the breach check goes through this file, over the
// REST layer's libcurl transport (TLS verified, no redirects, no default headers, a
// time-out of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/transport.hpp"

namespace corvane::core::breach {

// Replaces the built-in range service address for one run when set and not empty.
inline constexpr std::string_view kRangeBaseVariable = "CORVANE_BREACH_RANGE_BASE";
inline constexpr std::chrono::milliseconds kRangeTimeout{10'000};
// Range requests on the wire at once: enough to hide the round trips, few enough not
// to weigh on the service.
inline constexpr std::size_t kRangesInFlight = 8;
// All the range requests of one check; a range still unanswered then has failed.
inline constexpr std::chrono::milliseconds kRangeCheckTimeLimit{600'000};

// Where the range requests go and how.
struct RangeService {
    // An https URL; "/range/" and the prefix are appended to it unchanged.
    std::string base;
    // Tests only: the certificate authority of a local stand-in, trusted for it.
    std::optional<std::filesystem::path> ca_file = std::nullopt;
    std::chrono::milliseconds timeout = kRangeTimeout;
    std::chrono::milliseconds total_time = kRangeCheckTimeLimit;
    std::size_t in_flight = kRangesInFlight;

    // The address compiled in (the CMake cache variable
    // CORVANE_DEFAULT_BREACH_RANGE_BASE), unless the environment names another.
    static RangeService builtin();
};

// The address compiled in.
std::string_view default_range_base();

// The password key: the SHA-1 of the password's UTF-8 bytes as 40 upper-case
// hexadecimal digits. It stands for the password, so it wipes like one.
common::SecretString password_sha1_hex(std::string_view password);

// The transport the range requests go through.
rest::CurlTransport range_http_client(const RangeService& service);

// How often the range service has seen the password: GET <base>/range/<prefix>
// with "Add-Padding: true". Network errors "hibp: {}" (nothing came back, or the
// address is not https), "hibp status {}" (not 2xx), "hibp body: {}" (the body did
// not arrive whole, or is not a range answer). Blocks: run it on the blocking pool.
CoreResult<std::uint32_t> check_password(const rest::Transport& client, std::string_view base,
                                         std::string_view password);

// One range to ask for and the suffixes to look up in its answer.
struct RangeQuery {
    std::string prefix;                          // 5 upper-case hexadecimal digits
    std::vector<common::SecretString> suffixes;  // 35 each
};

// A count per suffix of the query, in its order, or the range's failure (the texts
// of check_password).
using RangeCounts = CoreResult<std::vector<std::uint32_t>>;

// Asks for each range once, at most service.in_flight at a time over kept
// connections. `on_range(index, counts)` is called on the calling thread once per
// range, as its answer comes in. Ranges still unanswered when service.total_time
// has passed fail. Once `should_stop` answers true nothing more is asked, and the
// ranges not yet reported get no call. Blocks: run it on the blocking pool.
void check_ranges(const rest::Transport& client, const RangeService& service,
                  std::span<const RangeQuery> queries,
                  const std::function<void(std::size_t, RangeCounts)>& on_range,
                  const std::function<bool()>& should_stop);

}  // namespace corvane::core::breach
