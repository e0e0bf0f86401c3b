/*
 * Accepts loopback TCP connections and runs each as its own coroutine, turning bytes into
 * HttpRequest values and HttpResponse values back into HTTP. bind_loopback opens the listener;
 * serve then runs accept_loop on the listener's strand, which filters peers, takes a slot in the
 * shared connection counter and spawns run_connection. That coroutine repeats one cycle per
 * request: head, path decoding, on_head, body, on_request, answer. Network failures arrive as
 * error codes, while standard exceptions from the handler become a 500. close() raises a flag
 * before closing the acceptor, so that accept_loop can tell a wanted end from a failure.
 */
#include "desktop/bridge/http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "desktop/bin/socket_owner.hpp"

namespace corvane::desktop::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Completions give their error code as the first tuple element instead of throwing, which the
// structured bindings below rely on.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// How long the accept loop rests when the process is out of descriptors, so that it does
// not spin while the connections in flight give theirs back.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);
constexpr std::size_t kFirstReadBytes = 4096;

// A browser or helper the program starts must not inherit the listener or a connection.
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // best effort: fd is ours
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII only and independent of the locale. HttpRequest::header compares exactly, so lower-case
// lookups work only because names pass through here.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Gives back the slot accept_loop took. The destructor covers each way out of run_connection,
// exceptions included; the shared pointer lets the counter outlive the server.
struct ConnectionCount {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~ConnectionCount() { count->fetch_sub(1); }
};

// After these errors accept_loop pauses and tries again; others end serve(). ENFILE, the
// system-wide limit on open files, is compared by its raw value.
bool is_transient_accept_error(const beast::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory || ec.value() == ENFILE;
}

// What a failed head read is answered with; none: the connection just closes (the peer
// left, or the stage's deadline passed).
std::optional<HttpResponse> answer_for_head_error(const beast::error_code& ec) {
    if (ec == http::error::header_limit)
        return text_response(431, "Request header fields too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec.category() == net::error::get_system_category() ||
        ec.category() == net::error::get_misc_category()) {
        return std::nullopt;
    }
    return text_response(400, "Malformed request");
}

std::optional<HttpResponse> answer_for_body_error(const beast::error_code& ec) {
    // Reached mainly by chunked bodies, whose size is unknown up front; a Content-Length over the
    // limit is refused on the head.
    if (ec == http::error::body_limit) return text_response(413, "Request body too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec.category() == net::error::get_system_category() ||
        ec.category() == net::error::get_misc_category()) {
        return std::nullopt;
    }
    return text_response(400, "Malformed request body");
}

net::awaitable<bool> send(beast::tcp_stream& stream, const HttpResponse& answer, unsigned version,
                          bool keep_alive, std::chrono::milliseconds deadline) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.body() = answer.body;
    response.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it must follow the body's assignment.
    response.prepare_payload();
    stream.expires_after(deadline);
    auto [ec, written] = co_await http::async_write(stream, response, kAsTuple);
    (void)written;  // the count is the whole message when ec is clear
    co_return !ec;
}

// Closing with unread bytes from the peer makes the system reset the connection, which
// can destroy the answer before the peer reads it; so the rest the peer sends is read and
// dropped, for a bounded time and amount, before the close.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

net::awaitable<void> close_stream(beast::tcp_stream& stream) {
    beast::error_code ignored;  // the peer may be gone already; nothing is left to send
    // Ending only the sending side tells the peer the answer is complete while its own bytes can
    // still be read.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once, outside the loop, so a peer that keeps trickling bytes cannot extend it.
    stream.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch{};
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
        auto [ec, got] = co_await stream.async_read_some(net::buffer(scratch), kAsTuple);
        if (ec) break;
        dropped += got;
    }
    stream.close();
}

HttpRequest head_of(const http::request_parser<http::string_body>& parser, std::string path) {
    const auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = std::move(path);
    for (const auto& field : message) {
        request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    return request;
}

// A chunked request has no Content-Length yet still counts; "Content-Length: 0" does not.
bool announces_body(const http::request_parser<http::string_body>& parser) {
    return parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
}

// Serves one connection, request after request, until the peer leaves, a stage fails or keep-alive
// ends. The arguments are taken by value because the coroutine is detached and outlives the
// accept_loop turn that started it.
net::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<HttpHandler> handler,
                                    HttpLimits limits,
                                    std::shared_ptr<std::atomic<std::size_t>> count) {
    // Declared before the stream and so destroyed after it: the slot is freed only once the socket
    // is closed.
    const ConnectionCount counted{count};
    close_on_exec(socket.native_handle());
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // Waiting for a request costs nothing but this suspended frame.
        if (buffer.size() == 0) {
            stream.expires_after(limits.idle);
            auto [ec, got] =
                co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kAsTuple);
            if (ec) co_return;
            buffer.commit(got);
        }

        // A Beast parser handles one message, so each request gets a new one; the buffer is kept
        // across turns.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        // The size is judged after the guards, which must see the request first.
        parser.body_limit(boost::none);
        stream.expires_after(limits.head);
        auto [head_error, head_bytes] =
            co_await http::async_read_header(stream, buffer, parser, kAsTuple);
        (void)head_bytes;  // the parser holds what was read
        if (head_error) {
            if (auto answer = answer_for_head_error(head_error))
                (void)co_await send(stream, *answer, 11, false, limits.write);  // closing anyway
            co_await close_stream(stream);
            co_return;
        }
        const unsigned version = parser.get().version();
        const auto path = decoded_path(parser.get().target());
        if (!path) {
            (void)co_await send(stream, text_response(400, "Malformed request target"), version,
                                false, limits.write);  // closing anyway
            co_await close_stream(stream);
            co_return;
        }
        HttpRequest request = head_of(parser, *path);

        std::optional<HttpResponse> refusal;
        try {
            refusal = handler->on_head(request);
        } catch (const std::exception&) {
            refusal = text_response(500, "Internal error");
        }
        // The body would reach the handler still encoded, so the header is refused whatever its
        // value, "identity" included.
        if (!refusal && request.header("content-encoding")) {
            refusal = text_response(415, "Content-Encoding is not supported");
        }
        // With the default 2 MiB, a length of 2097152 passes and 2097153 is refused without
        // waiting for the body.
        if (!refusal && parser.content_length() && *parser.content_length() > limits.body_bytes) {
            refusal = text_response(413, "Request body too large");
        }
        if (refusal) {
            // An unread body would be taken for the next request.
            const bool keep = parser.get().keep_alive() && !announces_body(parser);
            if (!co_await send(stream, *refusal, version, keep, limits.write) || !keep) {
                co_await close_stream(stream);
                co_return;
            }
            continue;
        }

        // From here the limit is enforced while reading, which is what stops a chunked body that
        // never announced its size.
        parser.body_limit(limits.body_bytes);
        if (!parser.is_done()) {
            stream.expires_after(limits.body);
            auto [body_error, body_bytes] =
                co_await http::async_read(stream, buffer, parser, kAsTuple);
            (void)body_bytes;  // the body is in the parser's message
            if (body_error) {
                if (auto answer = answer_for_body_error(body_error))
                    (void)co_await send(stream, *answer, version, false,
                                        limits.write);  // closing anyway
                co_await close_stream(stream);
                co_return;
            }
        }
        const bool keep_alive = parser.get().keep_alive();
        request.body = std::move(parser.get().body());

        // The handler has no deadline of ours: its own work is bounded.
        stream.expires_never();
        HttpResponse answer;
        // Besides choosing the 500, the flag closes the connection after it; a 500 from on_head
        // may keep it open.
        bool failed = false;
        try {
            answer = co_await handler->on_request(std::move(request));
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) answer = text_response(500, "Internal error");
        if (!co_await send(stream, answer, version, keep_alive && !failed, limits.write) ||
            !keep_alive || failed) {
            co_await close_stream(stream);
            co_return;
        }
    }
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

HttpResponse empty_response(unsigned status) { return HttpResponse{status, {}, {}}; }

HttpResponse text_response(unsigned status, std::string text) {
    return HttpResponse{status, std::string(kTextType), std::move(text)};
}

HttpResponse json_response(unsigned status, std::string body) {
    return HttpResponse{status, std::string(kJsonType), std::move(body)};
}

std::optional<std::string> decoded_path(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    // Cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?x" gives "/a?b".
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // Both digits must lie inside the target: in "/%4" the escape is at 1 and 1 + 2
            // reaches the size 3, so it is refused.
            if (i + 2 >= target.size()) return std::nullopt;
            const int high = hex_digit(target[i + 1]);
            const int low = hex_digit(target[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, an "A". The result is not decoded again, so "%2541"
            // becomes "%41".
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        path.push_back(c);
    }
    return path;
}

struct HttpServer::Listener {
    explicit Listener(const net::any_io_executor& executor)
        : strand(net::make_strand(executor)), acceptor(strand) {}
    // Must stay ahead of acceptor: members are initialised in declaration order and the acceptor
    // is built on the strand.
    net::strand<net::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::atomic<bool> closed{false};
};

HttpServer::HttpServer(std::unique_ptr<Listener> listener, std::uint16_t port, HttpLimits limits)
    : listener_(std::move(listener)),
      port_(port),
      limits_(limits),
      connections_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// Defined here because destroying the unique_ptr needs Listener complete, and the header only
// declares it.
HttpServer::~HttpServer() = default;

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind_loopback(
    const net::any_io_executor& executor, std::uint16_t port, HttpLimits limits) {
    auto listener = std::make_unique<Listener>(executor);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    listener->acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(ec.message());
    close_on_exec(listener->acceptor.native_handle());
    listener->acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(ec.message());
    listener->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    const tcp::endpoint bound = listener->acceptor.local_endpoint(ec);
    // The system's choice when port was 0. Failing to read it is no error: the server is still
    // returned and reports port 0.
    const std::uint16_t bound_port = ec ? 0 : bound.port();
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(listener), bound_port, limits));
}

bool peer_of_this_user(std::uint16_t server_port, std::uint16_t client_port) {
    return nmh::client_end_is_ours(server_port, client_port);
}

// Runs until close() or a lasting accept error. Holding self in the coroutine's frame keeps the
// server alive for that long.
net::awaitable<std::expected<void, std::string>> HttpServer::accept_loop(
    std::shared_ptr<HttpServer> self, std::shared_ptr<HttpHandler> handler) {
    Listener& listener = *self->listener_;
    const HttpLimits limits = self->limits_;
    const auto connections = self->connections_;
    // Taking the inner executor gives each connection a strand of its own, so connections do not
    // queue behind the accept loop or each other.
    const auto executor = listener.strand.get_inner_executor();
    for (;;) {
        auto [ec, socket] =
            co_await listener.acceptor.async_accept(net::make_strand(executor), kAsTuple);
        if (ec) {
            // close() sets the flag before it closes the acceptor, so an accept it aborted is read
            // here as a normal end rather than an error.
            if (listener.closed.load()) co_return std::expected<void, std::string>{};
            if (is_transient_accept_error(ec)) {
                net::steady_timer pause(listener.strand, kOutOfDescriptorsPause);
                auto [waited] = co_await pause.async_wait(kAsTuple);
                (void)waited;  // a cancelled pause only retries sooner
                continue;
            }
            co_return std::unexpected(ec.message());
        }
        beast::error_code local_error;
        beast::error_code remote_error;
        const auto local = socket.local_endpoint(local_error);
        const auto remote = socket.remote_endpoint(remote_error);
        // An empty own_user_peer refuses each peer rather than being called, which would throw.
        if (local_error || remote_error || !limits.own_user_peer ||
            !limits.own_user_peer(local.port(), remote.port())) {
            beast::error_code ignored;  // another user's, or unknown: refused unread
            socket.close(ignored);
            continue;
        }
        // Only this loop adds to the count, and nothing suspends between the test and the
        // addition; connections ending meanwhile only lower it, so the limit holds.
        if (connections->load() >= limits.max_connections) {
            beast::error_code ignored;  // refused at once; nothing was read or sent
            socket.close(ignored);
            continue;
        }
        connections->fetch_add(1);
        // Fetched first because the order of evaluating arguments is unspecified and the socket is
        // moved from in the same call.
        auto connection_executor = socket.get_executor();
        net::co_spawn(connection_executor,
                      run_connection(std::move(socket), handler, limits, connections),
                      net::detached);
    }
}

// Needs the server to be owned by a shared_ptr, as bind_loopback returns it, or shared_from_this
// throws.
net::awaitable<std::expected<void, std::string>> HttpServer::serve(
    std::shared_ptr<HttpHandler> handler) {
    // The acceptor is used on its strand only, so close() from any thread is safe.
    co_return co_await net::co_spawn(
        listener_->strand, accept_loop(shared_from_this(), std::move(handler)), net::use_awaitable);
}

// Returns without waiting for the acceptor to close, which happens on the strand; the captured
// self keeps the server alive until then.
void HttpServer::close() {
    listener_->closed.store(true);
    net::post(listener_->strand, [self = shared_from_this()] {
        beast::error_code ignored;  // closing a listener that failed already changes nothing
        self->listener_->acceptor.close(ignored);
    });
}

}  // namespace corvane::desktop::bridge
