// The notice channel of one device: the WebSocket session on a connection whose
// upgrade the service admitted. Kept apart from the HTTP session so that the
// WebSocket stream's templates are compiled in one unit of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "cloud/server_state.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

// Completes the handshake for `request` and runs the session until it ends.
asio::awaitable<void> serve_websocket(std::shared_ptr<Server::State> state,
                                      beast::tcp_stream stream, RawRequest request,
                                      std::int64_t account_id, common::Uuid device_id,
                                      std::chrono::steady_clock::time_point started);

}  // namespace corvane::cloud
