/*
 * Brings up an unencrypted WebSocket connection and runs its session; the name lookup and TCP
 * connect are also the first step of the TLS variant. connect_socket answers an empty optional
 * once the socket is up, or the finished result if the attempt ended early. run_plain_connection
 * passes such a result on, or else hands the same stream to run_session.
 */
#include <boost/asio/ip/tcp.hpp>

#include "core/sync/ws_connection_run.hpp"

namespace corvane::core::sync::ws_detail {

boost::asio::awaitable<std::optional<CoreResult<Ended>>> connect_socket(
    ConnectionHost& host, boost::beast::tcp_stream& lowest, const ConnectionParams& params) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    const auto connect_failed = [](const boost::beast::error_code& e) -> CoreResult<Ended> {
        return std::unexpected(CoreError::network("WS connect failed: " + e.message()));
    };
    WsClient::Control& control = host.control();
    tcp::resolver resolver(control.strand);
    // Abort closes the socket without a Close frame; a stop cancels what waits so
    // that the task can close politely.
    control.interrupt = [&host, &resolver, &lowest] {
        resolver.cancel();
        if (host.aborted()) {
            lowest.close();
        } else {
            lowest.cancel();
        }
    };
    const auto leave = [&control](CoreResult<Ended> r) {
        control.interrupt = nullptr;
        return std::optional<CoreResult<Ended>>(std::move(r));
    };
    // A stop that came before the handler was installed had nothing to cancel here, so the flag is
    // read once before the first wait.
    if (host.stopped()) co_return leave(host.interruption());
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(params.parts.host, params.parts.port, kTuple);
    if (host.stopped()) co_return leave(host.interruption());
    if (resolve_error) co_return leave(connect_failed(resolve_error));
    // The deadline is one point in time: over TLS it also bounds the handshake that follows, until
    // run_session lifts it.
    lowest.expires_after(params.handshake_timeout);
    auto [connect_error, endpoint] = co_await lowest.async_connect(endpoints, kTuple);
    (void)endpoint;
    // A cancelled connect also reports an error, so the stop is checked first or it would be
    // answered as a network failure.
    if (host.stopped()) co_return leave(host.interruption());
    if (connect_error) co_return leave(connect_failed(connect_error));
    control.interrupt = nullptr;
    co_return std::nullopt;
}

boost::asio::awaitable<CoreResult<Ended>> run_plain_connection(ConnectionHost& host,
                                                               const ConnectionParams& params) {
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws(host.control().strand);
    if (auto ended = co_await connect_socket(host, boost::beast::get_lowest_layer(ws), params)) {
        co_return std::move(*ended);
    }
    co_return co_await run_session(host, ws, params);
}

}  // namespace corvane::core::sync::ws_detail
