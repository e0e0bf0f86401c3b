// A small blocking HTTP/1.1 client on 127.0.0.1 that sends exactly the bytes it is given,
// and the local API's two clocks moved by hand: what the bridge's tests and benchmark
// drive the real server with.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "desktop/bridge/ipc_state.hpp"

namespace corvane::desktop::testing {

struct HttpAnswer {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// One connection to 127.0.0.1:port; reads give up after five seconds, so a server that
// never answers fails the test instead of hanging it.
class RawHttpClient {
public:
    explicit RawHttpClient(std::uint16_t port) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        connected_ = !ec;
        if (connected_) {
            const timeval limit{5, 0};
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
    }
    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    void shutdown_send() {
        boost::system::error_code ignored;  // the server may have closed already
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }

    // The next answer; none when the connection ended (or timed out) without one.
    std::optional<HttpAnswer> receive() {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        parser.body_limit(8 * 1024 * 1024);
        boost::system::error_code ec;
        http::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        const auto& message = parser.get();
        return HttpAnswer{message.result_int(), std::string(message[http::field::content_type]),
                          message.body()};
    }

    // True when the server closed the connection (read gives end of file).
    bool closed_by_server() {
        char byte = 0;
        boost::system::error_code ec;
        const std::size_t got = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return got == 0 && ec == boost::asio::error::eof;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

// A whole request as the host would send it (Host names the server's loopback port).
inline std::string http_request(std::string_view method, std::string_view path,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::string_view body = {}, bool with_length = true) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (with_length && (!body.empty() || method == "POST"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

inline std::optional<HttpAnswer> http_exchange(std::uint16_t port, std::string_view raw) {
    RawHttpClient client(port);
    if (!client.connected() || !client.send(raw)) return std::nullopt;
    return client.receive();
}

}  // namespace corvane::desktop::testing
