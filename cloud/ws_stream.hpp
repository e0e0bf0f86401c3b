// The WebSocket stream's operations as the notice session uses them. Each of
// Beast's operations is a heavy template; these wrappers instantiate each once,
// spread over units of their own (ws_accept.cpp, ws_read.cpp, ws_write.cpp) so
// that no unit compiles them all.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string_view>

#include "cloud/server_state.hpp"

namespace corvane::cloud {

using WsStream = beast::websocket::stream<beast::tcp_stream>;

// The server's side of the handshake for an upgrade request already read.
asio::awaitable<beast::error_code> ws_accept(WsStream& ws, const RawRequest& request);
// One whole message into `buffer`.
asio::awaitable<beast::error_code> ws_read(WsStream& ws, beast::flat_buffer& buffer);
// One message, as text or binary.
asio::awaitable<beast::error_code> ws_write(WsStream& ws, bool text, std::string_view payload);
asio::awaitable<beast::error_code> ws_ping(WsStream& ws, std::string_view payload);
// A Close frame with the normal code, then the closing handshake.
asio::awaitable<beast::error_code> ws_close(WsStream& ws);

}  // namespace corvane::cloud
