/*
 * Answers an already received upgrade request with the WebSocket handshake and returns its error
 * code.
 */
#include <boost/beast/websocket.hpp>

#include "cloud/ws_stream.hpp"

namespace corvane::cloud {

asio::awaitable<beast::error_code> ws_accept(WsStream& ws, const RawRequest& request) {
    auto [error] = co_await ws.async_accept(request, kUse);
    co_return error;
}

}  // namespace corvane::cloud
