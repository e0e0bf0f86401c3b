// The connection's body for either stream kind; included by the two units that
// compile it, one stream kind each.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "core/sync/ws_connection.hpp"

namespace corvane::core::sync::ws_detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::string_view kPong = R"({"type":"pong"})";

// Resolves the service's name and connects the socket under the handshake deadline.
// Answers nothing when connected. Compiled once, in ws_connection_plain.cpp.
boost::asio::awaitable<std::optional<CoreResult<Ended>>> connect_socket(
    ConnectionHost& host, boost::beast::tcp_stream& lowest, const ConnectionParams& params);

// The WebSocket handshake and the read loop, over a connected (and, for TLS, secured)
// stream.
template <class Stream>
boost::asio::awaitable<CoreResult<Ended>> run_session(ConnectionHost& host, Stream& ws,
                                                      const ConnectionParams& params) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;

    const auto connect_failed = [](const beast::error_code& e) -> CoreResult<Ended> {
        return std::unexpected(CoreError::network("WS connect failed: " + e.message()));
    };
    const WsUrlParts& parts = params.parts;
    WsClient::Control& control = host.control();
    auto& lowest = beast::get_lowest_layer(ws);
    control.interrupt = [&host, &lowest] {
        if (host.aborted()) {
            lowest.close();
        } else {
            lowest.cancel();
        }
    };
    const auto leave = [&control](CoreResult<Ended> r) {
        control.interrupt = nullptr;
        return r;
    };
    if (host.stopped()) co_return leave(host.interruption());
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = params.handshake_timeout;
    timeouts.idle_timeout = params.read_idle_timeout
                                ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      *params.read_idle_timeout)
                                : websocket::stream_base::none();
    // The service sends the keep-alive; the client only answers it.
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    const bool default_port = parts.port == (parts.tls ? "443" : "80");
    std::string host_header =
        parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (!default_port) host_header += ":" + parts.port;
    auto [handshake_error] = co_await ws.async_handshake(host_header, params.target, kTuple);
    if (host.stopped()) co_return leave(host.interruption());
    if (handshake_error) co_return leave(connect_failed(handshake_error));

    host.connected();

    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [read_error, bytes] = co_await ws.async_read(buffer, kTuple);
        (void)bytes;
        if (host.aborted()) co_return leave(Ended::Aborted);
        if (control.stop.load()) {
            control.interrupt = nullptr;
            auto [ignored] = co_await ws.async_close(websocket::close_reason{}, kTuple);
            (void)ignored;
            co_return Ended::ByStop;
        }
        if (read_error == websocket::error::closed) {
            common::log_info("WS: server closed connection");
            co_return leave(Ended::ByServer);
        }
        if (read_error == asio::error::eof || read_error == beast::http::error::end_of_stream) {
            co_return leave(Ended::ByServer);
        }
        if (read_error) {
            co_return leave(
                std::unexpected(CoreError::network("WS error: " + read_error.message())));
        }
        // Ping control frames are answered by the stream itself with a Pong of
        // the same payload while it reads.
        if (!ws.got_text()) continue;
        const std::string text = beast::buffers_to_string(buffer.data());
        const WsServerMessage message = parse_server_message(text);
        if (message.event) host.emit(*message.event);
        if (message.answer_pong) {
            ws.text(true);
            auto [write_error, written] = co_await ws.async_write(asio::buffer(kPong), kTuple);
            (void)write_error;
            (void)written;
            if (host.aborted()) co_return leave(Ended::Aborted);
        }
    }
}

}  // namespace corvane::core::sync::ws_detail
