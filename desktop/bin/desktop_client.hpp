// One request to the desktop program's local API: the port and token read from its files,
// then one HTTP exchange on 127.0.0.1 with a new client, bounded in time and size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bin/corvane_nmh.hpp"

namespace corvane::nmh {

// The whole request, from connecting to the last byte of the body.
inline constexpr long kRequestTimeoutMs = 3000;

// The account data folder the desktop program writes "api_port" and "api_token" to.
std::filesystem::path data_folder();

struct Endpoint {
    std::uint16_t port = 0;
    std::string token;
};

// A port from 1 to 65535 in decimal, an optional leading "+", white space around it.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The files as they are now: the desktop may have rotated its token or restarted.
std::expected<Endpoint, NoAnswer> read_endpoint(const std::filesystem::path& folder);

// Sends the request only after checking that the socket that accepted the connection is
// this user's; the answer comes back as far as it arrived.
std::expected<HttpAnswer, NoAnswer> send_request(const Endpoint& endpoint, const Route& route,
                                                 const std::optional<std::string>& body);

// One attempt as the host makes it: the files read afresh, then the request.
std::expected<HttpAnswer, NoAnswer> attempt_request(const Route& route,
                                                    const std::optional<std::string>& body);

}  // namespace corvane::nmh
