// A plain HTTP client for the service's tests, on 127.0.0.1 (and, through
// ws_client.hpp, the WebSocket one). Each call opens its own connection, so a
// dropped answer shows as status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

HeaderList bearer(const std::string& access_token);

}  // namespace corvane::cloud::testing
