// The local API's HTTP/1.1 server: Boost.Beast on the application's Asio runtime, bound to
// 127.0.0.1 only. The rest of the bridge sees only the types below. A request's head is
// handed to the handler before its body is read, so the guards refuse a request without
// reading or buffering what it sends; every stage (waiting for a request, its head, its
// body, the answer) has its own deadline, and an idle connection is a suspended coroutine,
// never a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::desktop::bridge {

// One request as the bridge sees it. Header names are lower case, in the order sent.
struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request target as sent
    std::string path;    // the target's path without its query, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty until the head has passed the handler's checks

    // The value of the first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // empty for an answer without a body
    std::string body;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// An answer with an empty body.
HttpResponse empty_response(unsigned status);
// A plain-text answer of the server itself (malformed requests, refused bodies).
HttpResponse text_response(unsigned status, std::string text);
HttpResponse json_response(unsigned status, std::string body);

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // Runs on the head alone; an answer given here is sent at once and the body is never
    // read (the connection is then closed when a body was announced).
    virtual std::optional<HttpResponse> on_head(const HttpRequest& head) = 0;
    // The whole request, its body within the limit.
    virtual boost::asio::awaitable<HttpResponse> on_request(HttpRequest request) = 0;
};

// The owner of a loopback client's socket is this process's user (read from the
// kernel's socket tables).
bool peer_of_this_user(std::uint16_t server_port, std::uint16_t client_port);

struct HttpLimits {
    std::size_t header_bytes = 8 * 1024;
    std::size_t body_bytes = 2 * 1024 * 1024;
    // Waiting for the first byte of a request on an open connection.
    std::chrono::milliseconds idle = std::chrono::seconds(30);
    // From the first byte of a request to the end of its head, then of its body: a client
    // trickling bytes is cut off when the stage's deadline passes.
    std::chrono::milliseconds head = std::chrono::seconds(10);
    std::chrono::milliseconds body = std::chrono::seconds(10);
    std::chrono::milliseconds write = std::chrono::seconds(10);
    // Connections beyond this are closed as soon as they are accepted.
    std::size_t max_connections = 256;
    // Whether the connection to `server_port` from `client_port` comes from a process of
    // this user. Another user's is closed at once, before it takes a slot, so that no
    // other user of the computer can hold the slots and cut the extension off.
    std::function<bool(std::uint16_t server_port, std::uint16_t client_port)> own_user_peer =
        peer_of_this_user;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    // Binds a listener to 127.0.0.1 on `port` (0: the system picks a free one). The error
    // is the system's text.
    static std::expected<std::shared_ptr<HttpServer>, std::string> bind_loopback(
        const boost::asio::any_io_executor& executor, std::uint16_t port, HttpLimits limits);

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port; 0 when the system cannot report it.
    std::uint16_t port() const noexcept { return port_; }

    // Accepts and serves connections until the listener fails or is closed; the error is
    // the failure's text (none after close()).
    boost::asio::awaitable<std::expected<void, std::string>> serve(
        std::shared_ptr<HttpHandler> handler);

    // Closes the listener: serve() ends, connections already open finish their request.
    void close();

    std::size_t open_connections() const noexcept { return connections_->load(); }

private:
    struct Listener;
    HttpServer(std::unique_ptr<Listener> listener, std::uint16_t port, HttpLimits limits);
    static boost::asio::awaitable<std::expected<void, std::string>> accept_loop(
        std::shared_ptr<HttpServer> self, std::shared_ptr<HttpHandler> handler);

    std::unique_ptr<Listener> listener_;
    std::uint16_t port_;
    HttpLimits limits_;
    std::shared_ptr<std::atomic<std::size_t>> connections_;
};

// The path of an origin-form request target ("/a%2Fb?x" gives "/a/b"): the query is cut
// off and percent escapes decoded. None for a target that is not origin-form, a malformed
// escape, or a path that decodes to a NUL byte.
std::optional<std::string> decoded_path(std::string_view target);

}  // namespace corvane::desktop::bridge
