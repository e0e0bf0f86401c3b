// A plain WebSocket client for the service's tests, on 127.0.0.1: it records
// the Ping frames it answers and tells a Close from a dropped connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cloud::testing {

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
