/*
 * Runs Beast's write, ping and close and returns each error as a value, so the session's writer
 * can test it instead of catching an exception.
 */
#include <boost/beast/websocket.hpp>

#include <algorithm>

#include "cloud/ws_stream.hpp"

namespace corvane::cloud {

asio::awaitable<beast::error_code> ws_write(WsStream& ws, bool text, std::string_view payload) {
    ws.text(text);
    auto [error, written] = co_await ws.async_write(asio::buffer(payload), kUse);
    co_return error;
}

asio::awaitable<beast::error_code> ws_ping(WsStream& ws, std::string_view payload) {
    beast::websocket::ping_data data;
    // A control frame carries at most 125 bytes, so a longer payload is cut.
    const auto size = std::min(payload.size(), data.max_size());
    data.assign(payload.data(), size);
    auto [error] = co_await ws.async_ping(data, kUse);
    co_return error;
}

asio::awaitable<beast::error_code> ws_close(WsStream& ws) {
    auto [error] = co_await ws.async_close(beast::websocket::close_code::normal, kUse);
    co_return error;
}

}  // namespace corvane::cloud
