/*
 * Reads one whole WebSocket message, appending it to `buffer`, and returns only the error code.
 */
#include <boost/beast/websocket.hpp>

#include "cloud/ws_stream.hpp"

namespace corvane::cloud {

asio::awaitable<beast::error_code> ws_read(WsStream& ws, beast::flat_buffer& buffer) {
    auto [error, size] = co_await ws.async_read(buffer, kUse);
    co_return error;
}

}  // namespace corvane::cloud
