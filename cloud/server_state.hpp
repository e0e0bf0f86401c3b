// What the server's network units share (server.cpp, http_session.cpp,
// ws_session.cpp): the listening state, the set of live connections that a stop
// ends, and the request log. Only these units include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "cloud/server.hpp"

namespace corvane::cloud {

class Service;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using RawRequest = http::request<http::string_body>;

// A live connection as a stop sees it.
class Tracked {
public:
    virtual ~Tracked() = default;
    virtual void shut(bool gracefully) = 0;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& context, Service& svc, ServerOptions opts);

    // The network thread's: the io_context the connections run on.
    asio::io_context& io;
    ServerOptions options;
    // What the connections need of the service's options, read once: the
    // network thread never reads the Service itself.
    const std::size_t max_body_bytes;
    const std::chrono::milliseconds ws_ping_interval;
    const bool ws_ping_frames;
    const std::chrono::milliseconds ws_idle_timeout;
    const bool record_frames;
    tcp::acceptor acceptor;
    bool stopped = false;
    std::unordered_set<Tracked*> live;
    std::optional<asio::steady_timer> stop_timer;

    // The service's thread: only it touches `service`.
    Service& service;
    asio::io_context service_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> service_work;
    std::optional<asio::steady_timer> tick_timer;
    // Set on the service's thread when the server ends: a tick already due when
    // the timer is cancelled would otherwise start the next one, and the thread
    // would never run out of work.
    bool ticks_ended = false;
    std::thread service_thread;

    void log_request(std::string_view method, std::string_view path, unsigned status,
                     std::chrono::steady_clock::time_point started) const;
};

// Keeps a connection in the live set for as long as it runs.
class TrackScope {
public:
    TrackScope(Server::State& state, Tracked& tracked);
    ~TrackScope();
    TrackScope(const TrackScope&) = delete;
    TrackScope& operator=(const TrackScope&) = delete;

private:
    Server::State& state_;
    Tracked& tracked_;
};

// Runs `f` on the service's thread and resumes the caller on its own executor
// with the result (or the exception `f` threw). Callers pass a named function object
// and the body below names its own (see common/async/blocking.hpp for why).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_service(Server::State& state, F f) {
    using Result = std::invoke_result_t<F&>;
    auto run = [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); };
    auto spawned = asio::co_spawn(state.service_io, std::move(run), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

// The completion of a connection's coroutine: logs what ended it with a throw.
void log_exception(std::exception_ptr error);

// The request's path without its query, for the log.
std::string target_path(const RawRequest& raw);

}  // namespace corvane::cloud
