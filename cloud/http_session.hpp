// One HTTP/1.1 connection: requests read, handed to the service, and answered
// in order, until the connection ends or an admitted upgrade turns it into a
// WebSocket session.
#pragma once

#include <memory>

#include "cloud/server_state.hpp"

namespace corvane::cloud {

asio::awaitable<void> serve_http(std::shared_ptr<Server::State> state, tcp::socket socket);

}  // namespace corvane::cloud
