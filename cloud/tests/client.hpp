// A plain HTTP client for the service's tests, on 127.0.0.1 (and, through
// ws_client.hpp, the WebSocket one). Each call opens its own connection, so a
// dropped answer shows as status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/tests/ws_client.hpp"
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

// The same from another local address (127.0.0.2, ...), as a second client
// machine would come.
Reply send_from(const std::string& source, std::uint16_t port, const std::string& method,
                const std::string& target, const std::string& body = {},
                const HeaderList& headers = {});

HeaderList bearer(const std::string& access_token);

// One connection kept open for request after request, as a client's pool keeps it.
class KeepAliveClient {
public:
    explicit KeepAliveClient(std::uint16_t port);
    ~KeepAliveClient();
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;
    // Status 0 once the connection is gone.
    Reply send(const std::string& method, const std::string& target, const std::string& body = {},
               const HeaderList& headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends `bytes` as they are on a fresh connection and gives every byte that
// came back until the server closed it (or the time ran out).
std::string exchange_raw(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The status of the first answer in `raw`; 0 when it holds none.
unsigned status_of(std::string_view raw);

}  // namespace corvane::cloud::testing
