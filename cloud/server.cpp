#include "cloud/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include "cloud/answers.hpp"
#include "cloud/service.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kStopGrace{2};
// Clients only ever send pongs on the notice channel.
constexpr std::size_t kMaxWsMessage = 64 * 1024;

using RawRequest = http::request<http::string_body>;

class Tracked {
public:
    virtual ~Tracked() = default;
    virtual void shut(bool gracefully) = 0;
};

void log_exception(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        common::log_error(std::string("cloud: connection failed: ") + e.what());
    } catch (...) {
        common::log_error("cloud: connection failed");
    }
}

HttpRequest to_service_request(const RawRequest& raw, const std::string& remote) {
    HttpRequest request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    for (const auto& field : raw) {
        std::string name(field.name_string());
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request.body = raw.body();
    request.remote_address = remote;
    return request;
}

http::response<http::string_body> to_raw_response(HttpResponse response, unsigned version,
                                                  bool keep_alive) {
    http::response<http::string_body> raw;
    raw.version(version);
    raw.result(response.status);
    if (!response.content_type.empty()) raw.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) raw.insert(name, value);
    raw.body() = std::move(response.body);
    raw.keep_alive(keep_alive);
    raw.prepare_payload();
    return raw;
}

std::string target_path(const RawRequest& raw) {
    const std::string_view target(raw.target().data(), raw.target().size());
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& context, Service& svc, ServerOptions opts)
        : io(context), service(svc), options(std::move(opts)), acceptor(context) {}

    asio::io_context& io;
    Service& service;
    ServerOptions options;
    tcp::acceptor acceptor;
    bool stopped = false;
    std::unordered_set<Tracked*> live;
    std::optional<asio::steady_timer> stop_timer;

    void log_request(std::string_view method, std::string_view path, unsigned status,
                     std::chrono::steady_clock::time_point started) const {
        if (!options.log_requests) return;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.1f ms", ms);
        common::log_info(std::string(method) + " " + std::string(path) + " " +
                         std::to_string(status) + " " + elapsed);
    }
};

namespace {

class TrackScope {
public:
    TrackScope(Server::State& state, Tracked& tracked) : state_(state), tracked_(tracked) {
        state_.live.insert(&tracked_);
    }
    ~TrackScope() {
        state_.live.erase(&tracked_);
        // The last connection gone: a stop need not wait out its grace.
        if (state_.stopped && state_.live.empty() && state_.stop_timer) state_.stop_timer->cancel();
    }
    TrackScope(const TrackScope&) = delete;
    TrackScope& operator=(const TrackScope&) = delete;

private:
    Server::State& state_;
    Tracked& tracked_;
};

// Holds the coroutine until the gate opens; the wake-up comes from any thread
// and is carried onto the server's.
asio::awaitable<void> wait_at_gate(std::shared_ptr<Gate> gate) {
    auto executor = co_await asio::this_coro::executor;
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const bool holding =
        gate->hold([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    if (holding) co_await timer->async_wait(kUse);
}

asio::awaitable<void> hold_answer(const std::chrono::milliseconds delay,
                                  const std::shared_ptr<Gate>& gate) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(kUse);
    }
    if (gate) co_await wait_at_gate(gate);
}

class WsSession final : public NoticeSink,
                        public Tracked,
                        public std::enable_shared_from_this<WsSession> {
public:
    WsSession(std::shared_ptr<Server::State> state, beast::tcp_stream stream,
              std::int64_t account_id, const common::Uuid& device_id)
        : state_(std::move(state)),
          ws_(std::move(stream)),
          wake_(ws_.get_executor(), asio::steady_timer::time_point::max()),
          ping_timer_(ws_.get_executor()),
          account_id_(account_id),
          device_id_(device_id) {}

    void send_text(std::string text) override { enqueue(Kind::Text, std::move(text)); }
    void send_binary(std::string bytes) override { enqueue(Kind::Binary, std::move(bytes)); }
    void send_ping(std::string payload) override { enqueue(Kind::Ping, std::move(payload)); }
    void close() override { enqueue(Kind::Close, {}); }
    void drop() override { enqueue(Kind::Drop, {}); }
    void shut(bool gracefully) override {
        if (gracefully) {
            enqueue(Kind::Close, {});
        } else {
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
    }

    asio::awaitable<void> run(RawRequest request, std::chrono::steady_clock::time_point started) {
        auto self = shared_from_this();
        TrackScope tracked(*state_, *this);
        beast::get_lowest_layer(ws_).expires_never();
        const bool pinging = state_->service.options().ws_ping_interval.count() > 0;
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(kMaxWsMessage);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && connection_ != 0)
                state_->service.ws_pong_received(connection_, std::string(payload));
        });
        const std::string path = target_path(request);
        auto [accept_error] = co_await ws_.async_accept(request, kUse);
        if (accept_error) {
            state_->log_request("GET", path, 400, started);
            co_return;
        }
        state_->log_request("GET", path, 101, started);
        connection_ = state_->service.ws_opened(account_id_, device_id_, self);
        asio::co_spawn(ws_.get_executor(), write_loop(self), log_exception);
        if (pinging) asio::co_spawn(ws_.get_executor(), ping_loop(self), log_exception);
        co_await read_loop();
        done_ = true;
        wake_.cancel();
        ping_timer_.cancel();
        state_->service.ws_closed(connection_);
        connection_ = 0;
    }

private:
    enum class Kind { Text, Binary, Ping, Close, Drop };
    struct Frame {
        Kind kind;
        std::string payload;
    };

    void enqueue(Kind kind, std::string payload) {
        if (done_) return;
        queue_.push_back(Frame{kind, std::move(payload)});
        wake_.cancel();
    }

    asio::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws_.async_read(buffer, kUse);
            if (error) co_return;
            if (ws_.got_text())
                state_->service.ws_text_received(connection_,
                                                 beast::buffers_to_string(buffer.data()));
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
        for (;;) {
            if (self->queue_.empty()) {
                if (self->done_) co_return;
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                co_await self->wake_.async_wait(kUse);
                continue;
            }
            Frame frame = std::move(self->queue_.front());
            self->queue_.pop_front();
            beast::error_code error;
            switch (frame.kind) {
                case Kind::Text: {
                    self->ws_.text(true);
                    auto [e, n] = co_await self->ws_.async_write(asio::buffer(frame.payload), kUse);
                    error = e;
                    break;
                }
                case Kind::Binary: {
                    self->ws_.binary(true);
                    auto [e, n] = co_await self->ws_.async_write(asio::buffer(frame.payload), kUse);
                    error = e;
                    break;
                }
                case Kind::Ping: {
                    websocket::ping_data data;
                    const auto size = std::min(frame.payload.size(), data.max_size());
                    data.assign(frame.payload.data(), size);
                    auto [e] = co_await self->ws_.async_ping(data, kUse);
                    error = e;
                    break;
                }
                case Kind::Close: {
                    self->done_ = true;
                    auto [e] = co_await self->ws_.async_close(websocket::close_code::normal, kUse);
                    error = e;
                    break;
                }
                case Kind::Drop: {
                    self->done_ = true;
                    beast::get_lowest_layer(self->ws_).socket().close(error);
                    co_return;
                }
            }
            if (error) {
                self->done_ = true;
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
                co_return;
            }
        }
    }

    static asio::awaitable<void> ping_loop(std::shared_ptr<WsSession> self) {
        const auto interval = self->state_->service.options().ws_ping_interval;
        const bool frames = self->state_->service.options().ws_ping_frames;
        while (!self->done_) {
            self->ping_timer_.expires_after(interval);
            auto [error] = co_await self->ping_timer_.async_wait(kUse);
            if (error || self->done_) co_return;
            self->enqueue(Kind::Text, notice("ping"));
            if (frames) self->enqueue(Kind::Ping, {});
        }
    }

    std::shared_ptr<Server::State> state_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    std::deque<Frame> queue_;
    bool done_ = false;
    std::uint64_t connection_ = 0;
    std::int64_t account_id_;
    common::Uuid device_id_;
};

class HttpSession final : public Tracked {
public:
    HttpSession(std::shared_ptr<Server::State> state, tcp::socket socket)
        : state_(std::move(state)), stream_(std::move(socket)) {
        beast::error_code ignored;
        remote_ = stream_.socket().remote_endpoint(ignored).address().to_string();
    }

    void shut(bool) override {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    asio::awaitable<void> run() {
        TrackScope tracked(*state_, *this);
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(state_->service.options().max_body_bytes);
            stream_.expires_after(kIdleTimeout);
            auto [error, size] = co_await http::async_read(stream_, buffer, parser, kUse);
            const auto started = std::chrono::steady_clock::now();
            if (error == http::error::body_limit) {
                co_await refuse_oversize(parser.get(), started);
                co_return;
            }
            if (error) co_return;
            RawRequest raw = parser.release();
            if (websocket::is_upgrade(raw)) {
                co_await upgrade(std::move(raw), started);
                co_return;
            }
            const bool keep_alive = raw.keep_alive() && !state_->stopped;
            Answer answer;
            try {
                answer = state_->service.handle(to_service_request(raw, remote_));
            } catch (const std::exception& e) {
                common::log_error(std::string("cloud: handler failed: ") + e.what());
                answer = Answer::of(internal_error());
            }
            co_await hold_answer(answer.delay, answer.gate);
            const std::string path = target_path(raw);
            if (answer.drop_connection) {
                state_->log_request(raw.method_string(), path, 0, started);
                shut(false);
                co_return;
            }
            const unsigned status = answer.response.status;
            auto response = to_raw_response(std::move(answer.response), raw.version(), keep_alive);
            stream_.expires_after(kIdleTimeout);
            auto [write_error, written] = co_await http::async_write(stream_, response, kUse);
            state_->log_request(raw.method_string(), path, status, started);
            if (write_error || !keep_alive) break;
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    // Answers 413 and reads what the client still sends until it gives up, so
    // that it sees the answer rather than a reset connection.
    asio::awaitable<void> refuse_oversize(const RawRequest& header,
                                          std::chrono::steady_clock::time_point started) {
        auto response =
            to_raw_response(message_answer(413, "Request body too large"), header.version(), false);
        stream_.expires_after(kIdleTimeout);
        co_await http::async_write(stream_, response, kUse);
        state_->log_request(header.method_string(), target_path(header), 413, started);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16 * 1024> scratch{};
        stream_.expires_after(std::chrono::seconds(5));
        for (;;) {
            auto [error, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUse);
            if (error) break;
        }
    }

    asio::awaitable<void> upgrade(RawRequest raw, std::chrono::steady_clock::time_point started) {
        WsAdmission admission;
        try {
            admission = state_->service.admit_websocket(to_service_request(raw, remote_));
        } catch (const std::exception& e) {
            common::log_error(std::string("cloud: upgrade failed: ") + e.what());
            admission.refusal = Answer::of(internal_error());
        }
        const std::string path = target_path(raw);
        co_await hold_answer(admission.delay, admission.gate);
        if (admission.refusal) {
            if (admission.refusal->drop_connection) {
                state_->log_request(raw.method_string(), path, 0, started);
                shut(false);
                co_return;
            }
            const unsigned status = admission.refusal->response.status;
            auto response =
                to_raw_response(std::move(admission.refusal->response), raw.version(), false);
            co_await http::async_write(stream_, response, kUse);
            state_->log_request(raw.method_string(), path, status, started);
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto session = std::make_shared<WsSession>(state_, std::move(stream_), admission.account_id,
                                                   admission.device_id);
        co_await session->run(std::move(raw), started);
    }

    std::shared_ptr<Server::State> state_;
    beast::tcp_stream stream_;
    std::string remote_;
};

asio::awaitable<void> serve(std::shared_ptr<Server::State> state, tcp::socket socket) {
    HttpSession session(state, std::move(socket));
    co_await session.run();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(kUse);
        if (state->stopped) co_return;
        if (error) {
            if (error == asio::error::operation_aborted) co_return;
            common::log_warn("cloud: accept failed: " + error.message());
            continue;
        }
        // Answers are written whole; holding their last segment back for an
        // acknowledgement only adds latency.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(state->io, serve(state, std::move(socket)), log_exception);
    }
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::start(asio::io_context& io,
                                                                  Service& service,
                                                                  const ServerOptions& options) {
    auto state = std::make_shared<State>(io, service, options);
    beast::error_code error;
    const auto address = asio::ip::make_address(options.address, error);
    if (error) return std::unexpected("invalid listen address " + options.address);
    const tcp::endpoint endpoint(address, options.port);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error) state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) state->acceptor.bind(endpoint, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected("cannot listen on " + options.address + ":" +
                               std::to_string(options.port) + ": " + error.message());
    asio::co_spawn(io, accept_loop(state), log_exception);
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() = default;

std::uint16_t Server::port() const {
    beast::error_code ignored;
    return state_->acceptor.local_endpoint(ignored).port();
}

void Server::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    // A copy: shutting a connection may end it and take it out of the set.
    const std::vector<Tracked*> live(state_->live.begin(), state_->live.end());
    for (Tracked* tracked : live) tracked->shut(true);
    if (state_->live.empty()) return;
    // Peers that do not finish the closing handshake are cut off after a grace.
    state_->stop_timer.emplace(state_->io, kStopGrace);
    state_->stop_timer->async_wait([state = state_](const beast::error_code& error) {
        if (error) return;
        const std::vector<Tracked*> rest(state->live.begin(), state->live.end());
        for (Tracked* tracked : rest) tracked->shut(false);
    });
}

}  // namespace corvane::cloud
