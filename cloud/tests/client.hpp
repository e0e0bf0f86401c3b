// A plain HTTP and WebSocket client for the service's tests, on 127.0.0.1. Each
// HTTP call opens its own connection, so a dropped answer shows as status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace corvane::cloud::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    unsigned status = 0;  // 0: the connection ended without an answer
    HeaderList headers;   // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    common::json::Value json() const;  // null when the body is not JSON
};

// `target` is below the API prefix ("/auth/login"); a full target ("/x") is
// used as is when `raw_target` is set.
Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body = {}, const HeaderList& headers = {}, bool raw_target = false);

HeaderList bearer(const std::string& access_token);

enum class WsEnd { Open, Closed, Dropped, TimedOut };

struct WsMessage {
    bool text = true;
    std::string payload;
};

class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The HTTP status of the handshake: 101 on success, the refusal otherwise.
    unsigned connect(std::uint16_t port, const std::string& target_below_api);
    // The next data frame; nullopt when the connection ended (see end()) or
    // nothing came within the time.
    std::optional<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool send_text(const std::string& text);
    // Ping control frames the server sent, answered automatically with Pong.
    std::vector<std::string> pings_seen() const;
    WsEnd end() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::cloud::testing
