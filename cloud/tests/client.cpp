#include "cloud/tests/client.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <limits>

#include "common/json/value.hpp"

namespace corvane::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<std::string> Reply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

common::json::Value Reply::json() const {
    auto parsed = common::json::parse(body);
    return parsed ? *parsed : common::json::Value(nullptr);
}

HeaderList bearer(const std::string& access_token) {
    return {{"Authorization", "Bearer " + access_token}};
}

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body, const HeaderList& headers, bool raw_target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return {};
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(raw_target ? target : "/api/v1" + target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    request.prepare_payload();
    http::write(stream, request, error);
    Reply reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream, buffer, parser, error);
    if (error) return reply;
    const auto& response = parser.get();
    reply.status = response.result_int();
    for (const auto& field : response)
        reply.headers.emplace_back(lower(std::string(field.name_string())),
                                   std::string(field.value()));
    reply.body = response.body();
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    return reply;
}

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
    if (error) return 0;
    websocket::response_type response;
    impl_->ws.handshake(response, "127.0.0.1", "/api/v1" + target_below_api, error);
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
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!done) {
        // A cancelled read leaves the stream unusable: the connection is over.
        beast::error_code ignored;
        beast::get_lowest_layer(impl_->ws).socket().close(ignored);
        impl_->io.restart();
        impl_->io.run();
        impl_->end = WsEnd::TimedOut;
        return std::nullopt;
    }
    if (result) {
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
