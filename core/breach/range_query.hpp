// The breach check of one password against the range service, by k-anonymity:
// only the first five hexadecimal digits of the password's SHA-1 leave the device,
// and the answer's suffixes are compared here. Every request of the breach check
// goes through this file, over the REST layer's libcurl transport (TLS verified, no
// redirects, no default headers, a time-out of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/transport.hpp"

namespace corvane::core::breach {

// Replaces the built-in range service address for one run when set and not empty.
inline constexpr std::string_view kRangeBaseVariable = "CORVANE_BREACH_RANGE_BASE";
inline constexpr std::chrono::milliseconds kRangeTimeout{10'000};

// Where the range requests go and how.
struct RangeService {
    // An https URL; "/range/" and the prefix are appended to it unchanged.
    std::string base;
    // Tests only: the certificate authority of a local stand-in, trusted for it.
    std::optional<std::filesystem::path> ca_file = std::nullopt;
    std::chrono::milliseconds timeout = kRangeTimeout;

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

}  // namespace corvane::core::breach
