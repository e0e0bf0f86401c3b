/*
 * Runs a WebSocket connection over TLS as three steps on one stream. connect_socket brings up the
 * TCP socket, the TLS handshake secures it, and run_session then speaks WebSocket over it. A step
 * that ends early gives its result straight to the caller.
 */
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/sync/ws_connection_run.hpp"

namespace corvane::core::sync::ws_detail {

boost::asio::awaitable<CoreResult<Ended>> run_tls_connection(ConnectionHost& host,
                                                             const ConnectionParams& params) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    if (params.extra_ca_file) {
        beast::error_code ignored;
        context.load_verify_file(*params.extra_ca_file, ignored);
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(host.control().strand,
                                                                      context);
    auto& lowest = beast::get_lowest_layer(ws);
    if (auto ended = co_await connect_socket(host, lowest, params)) co_return std::move(*ended);

    auto& tls = ws.next_layer();
    // A host that serves several names picks its certificate by this one, so it has to be set
    // before the handshake starts.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), params.parts.host.c_str())) {
        co_return std::unexpected(
            CoreError::network("WS connect failed: cannot set the TLS server name"));
    }
    // verify_peer checks the chain of the certificate; this callback adds that it was issued for
    // the host being connected to.
    tls.set_verify_callback(asio::ssl::host_name_verification(params.parts.host));
    WsClient::Control& control = host.control();
    control.interrupt = [&host, &lowest] {
        if (host.aborted()) {
            lowest.close();
        } else {
            lowest.cancel();
        }
    };
    auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    control.interrupt = nullptr;
    // Cancelling makes the handshake fail too, so the stop is tested before tls_error.
    if (host.stopped()) co_return host.interruption();
    if (tls_error) {
        co_return std::unexpected(CoreError::network("WS connect failed: " + tls_error.message()));
    }
    co_return co_await run_session(host, ws, params);
}

}  // namespace corvane::core::sync::ws_detail
