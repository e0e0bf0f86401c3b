#include "cloud/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <deque>
#include <string>

#include "cloud/answers.hpp"
#include "cloud/service.hpp"
#include "cloud/ws_stream.hpp"

namespace corvane::cloud {

namespace websocket = beast::websocket;

namespace {

// Clients only ever send pongs on the notice channel.
constexpr std::size_t kMaxWsMessage = 64 * 1024;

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
        if (const auto refused = co_await ws_accept(ws_, request)) {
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
            if (co_await ws_read(ws_, buffer)) co_return;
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
                case Kind::Text:
                    error = co_await ws_write(self->ws_, true, frame.payload);
                    break;
                case Kind::Binary:
                    error = co_await ws_write(self->ws_, false, frame.payload);
                    break;
                case Kind::Ping:
                    error = co_await ws_ping(self->ws_, frame.payload);
                    break;
                case Kind::Close:
                    self->done_ = true;
                    error = co_await ws_close(self->ws_);
                    break;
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
    WsStream ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    std::deque<Frame> queue_;
    bool done_ = false;
    std::uint64_t connection_ = 0;
    std::int64_t account_id_;
    common::Uuid device_id_;
};

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<Server::State> state,
                                      beast::tcp_stream stream, RawRequest request,
                                      std::int64_t account_id, common::Uuid device_id,
                                      std::chrono::steady_clock::time_point started) {
    auto session =
        std::make_shared<WsSession>(std::move(state), std::move(stream), account_id, device_id);
    co_await session->run(std::move(request), started);
}

}  // namespace corvane::cloud
