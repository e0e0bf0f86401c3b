/*
 * Speaks HTTP/1.1 to the service on loopback, either with requests built and parsed by Boost.Beast
 * or with raw bytes over a plain socket. The Beast calls share one function that builds a request
 * and one that writes it and reads the answer. They differ in who holds the connection: a single
 * call, or a client object that keeps stream and buffer from one request to the next. A failure to
 * connect, write or read gives a reply with status 0 rather than an exception.
 */
#include "cloud/tests/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "common/json/value.hpp"

namespace corvane::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters alone, so the result doesn't depend on the locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Compares exactly against names stored in lower case, so ask for "content-type", not
// "Content-Type". Of a repeated header the first value is given.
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

namespace {

http::request<http::string_body> make_request(const std::string& method, const std::string& target,
                                              const std::string& body, const HeaderList& headers,
                                              bool raw_target) {
    http::request<http::string_body> request;
    request.method_string(method);
    // "/auth/login" becomes "/api/v1/auth/login" unless the target is raw.
    request.target(raw_target ? target : "/api/v1" + target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    // set replaces an earlier value, so a caller can override Host, but the content type set below
    // for a body wins over the caller's.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    // Derives Content-Length from the body, so it has to come after the body is set.
    request.prepare_payload();
    return request;
}

Reply exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
               const http::request<http::string_body>& request) {
    beast::error_code error;
    http::write(stream, request, error);
    Reply reply;
    if (error) return reply;
    http::response_parser<http::string_body> parser;
    // Beast limits a response body to 8 MB by default, which a page of large items can pass.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A read may take in more than one message; the rest stays in the buffer, which must therefore
    // live as long as its connection.
    http::read(stream, buffer, parser, error);
    if (error) return reply;
    const auto& response = parser.get();
    reply.status = response.result_int();
    for (const auto& field : response)
        reply.headers.emplace_back(lower(std::string(field.name_string())),
                                   std::string(field.value()));
    reply.body = response.body();
    return reply;
}

}  // namespace

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body, const HeaderList& headers, bool raw_target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return {};
    beast::flat_buffer buffer;
    Reply reply = exchange(stream, buffer, make_request(method, target, body, headers, raw_target));
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    return reply;
}

Reply send_from(const std::string& source, std::uint16_t port, const std::string& method,
                const std::string& target, const std::string& body, const HeaderList& headers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    // bind needs an open socket, and connect then keeps the one already bound. Port 0 lets the
    // system choose the source port.
    stream.socket().open(tcp::v4(), error);
    if (!error) stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
    if (error) return {};
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return {};
    beast::flat_buffer buffer;
    Reply reply = exchange(stream, buffer, make_request(method, target, body, headers, false));
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    return reply;
}

// io is declared first because the stream is built on it and must be destroyed before it.
struct KeepAliveClient::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
};

KeepAliveClient::KeepAliveClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    beast::error_code ignored;
    // A failed connect isn't reported here; the next send fails on the stream and gives status 0.
    impl_->stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ignored);
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
KeepAliveClient::~KeepAliveClient() = default;

Reply KeepAliveClient::send(const std::string& method, const std::string& target,
                            const std::string& body, const HeaderList& headers) {
    return exchange(impl_->stream, impl_->buffer,
                    make_request(method, target, body, headers, false));
}

std::string exchange_raw(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // One deadline covers the whole exchange: each round polls for the time left, so a server
        // that trickles bytes can't extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t sent = 0;
        char chunk[16 * 1024];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // POLLOUT is asked for only while bytes remain. An idle socket is nearly always
            // writable, so poll would otherwise return at once and the loop would spin.
            pollfd wanted{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
            // Reading goes before writing, so an answer sent before the whole request went out is
            // still collected.
            if (wanted.revents & POLLIN) {
                const auto n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                received.append(chunk, static_cast<std::size_t>(n));
            } else if (wanted.revents & POLLOUT) {
                // Without MSG_NOSIGNAL a connection closed by the server could end the test
                // process with SIGPIPE.
                const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0) break;
                sent += static_cast<std::size_t>(n);
            } else {
                break;
            }
        }
    }
    ::close(fd);
    return received;
}

unsigned status_of(std::string_view raw) {
    constexpr std::string_view kPrefix = "HTTP/1.1 ";
    if (!raw.starts_with(kPrefix) || raw.size() < kPrefix.size() + 3) return 0;
    unsigned status = 0;
    const char* first = raw.data() + kPrefix.size();
    // "HTTP/1.1 404 Not Found" gives 404. For "20x" from_chars succeeds with 20 but stops after
    // two characters, so the check of the end turns it into 0.
    const auto [end, ec] = std::from_chars(first, first + 3, status);
    return ec == std::errc{} && end == first + 3 ? status : 0;
}

}  // namespace corvane::cloud::testing
