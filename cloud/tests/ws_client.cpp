/*
 * Runs a Beast WebSocket stream on the calling thread: connect and send_text block, and read
 * drives the io_context itself until a message, an error or the timeout. The ping callback fires
 * inside a read, so pings are recorded only while one is running. The first failed read sets the
 * end state, and later reads return at once.
 */
#include "cloud/tests/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::vector<std::string> pings;
    WsEnd end = WsEnd::Open;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

unsigned WsClient::connect(std::uint16_t port, const std::string& target_below_api) {
    beast::error_code error;
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    lowest.expires_after(std::chrono::seconds(30));
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    // No HTTP reply exists yet, so 0 stands for a failed TCP connect.
    if (error) return 0;
    websocket::response_type response;
    impl_->ws.handshake(response, "127.0.0.1", "/api/v1" + target_below_api, error);
    // Lifts the 30 second deadline, which would otherwise cut off a later async read.
    lowest.expires_never();
    impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) impl_->pings.emplace_back(payload);
    });
    return response.result_int();
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
    if (impl_->end != WsEnd::Open) return std::nullopt;
    impl_->buffer.clear();
    bool done = false;
    beast::error_code result;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    // An io_context that ran out of work stays stopped; without the restart, a second read would
    // return with nothing run.
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!done) {
        // A cancelled read leaves the stream unusable: the connection is over.
        beast::error_code ignored;
        beast::get_lowest_layer(impl_->ws).socket().close(ignored);
        // Lets the cancelled read's handler finish now, because it writes to locals of this call.
        impl_->io.restart();
        impl_->io.run();
        impl_->end = WsEnd::TimedOut;
        return std::nullopt;
    }
    if (result) {
        // Only a finished Close handshake counts as Closed; an end of stream without one is
        // Dropped.
        impl_->end = result == websocket::error::closed ? WsEnd::Closed : WsEnd::Dropped;
        return std::nullopt;
    }
    return WsMessage{impl_->ws.got_text(), beast::buffers_to_string(impl_->buffer.data())};
}

bool WsClient::send_text(const std::string& text) {
    beast::error_code error;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), error);
    return !error;
}

std::vector<std::string> WsClient::pings_seen() const { return impl_->pings; }

WsEnd WsClient::end() const { return impl_->end; }

}  // namespace corvane::cloud::testing
