/*
 * Runs one WebSocket session as three coroutines on one executor: a reader that ends the session,
 * a writer that drains a frame queue, and a timer loop that queues pings and checks for silence.
 * Calls from the service are posted over and become queued frames, and what the client sends goes
 * back to the service as posted jobs. The queue, the `done_` flag and the connection number have
 * no lock, so they must be touched on the session's executor alone. The handshake comes first,
 * then registration with the service, then the loops. When reading ends, the flag and two timer
 * cancels stop the rest.
 */
#include "cloud/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

// Runs on the network thread; the service reaches it from its own thread, so
// every call of the NoticeSink side is carried over to this one.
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

    void send_text(std::string text) override { carry(Kind::Text, std::move(text)); }
    void send_binary(std::string bytes) override { carry(Kind::Binary, std::move(bytes)); }
    void send_ping(std::string payload) override { carry(Kind::Ping, std::move(payload)); }
    void close() override { carry(Kind::Close, {}); }
    void drop() override { carry(Kind::Drop, {}); }
    // Acts at once instead of posting, so the caller must already be on the session's executor.
    // The abrupt branch closes the socket, which makes the pending read fail and lets run() clean
    // up.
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
        // The WebSocket stream has timeouts of its own, and Beast requires the TCP stream's timer
        // to be off beneath it.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // Beast's idle timeout and automatic pings stay off because ping_loop() does both jobs;
        // the 30 seconds also bound the closing handshake.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(kMaxWsMessage);
        // Captures `this` and not `self`: the stream is a member, so an owning pointer in its
        // callback would keep the session alive in a cycle.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            heard();
            if (kind == websocket::frame_type::pong && connection_ != 0 && state_->record_frames)
                tell_service([connection = connection_,
                              payload = std::string(payload)](Service& service) mutable {
                    service.ws_pong_received(connection, std::move(payload));
                });
        });
        const std::string path = target_path(request);
        // A refused handshake ends here, before ws_opened, so no ws_closed is owed to the service.
        if (const auto refused = co_await ws_accept(ws_, request)) {
            state_->log_request("GET", path, 400, started);
            co_return;
        }
        state_->log_request("GET", path, 101, started);
        // Starts the idle clock. Without it `last_heard_` would still be the clock's epoch and the
        // first idle check could end a fresh session.
        heard();
        // The job is a named object because it owns a shared pointer; see the note on co_await
        // temporaries in common/async/blocking.hpp.
        auto open = [&service = state_->service, account = account_id_, device = device_id_,
                     sink = std::shared_ptr<NoticeSink>(self)] {
            return service.ws_opened(account, device, sink);
        };
        // The service may use the sink before this wait ends. Such frames just sit in the queue
        // until write_loop() starts.
        connection_ = co_await on_service(*state_, std::move(open));
        asio::co_spawn(ws_.get_executor(), write_loop(self), log_exception);
        if (state_->ws_ping_interval.count() > 0 || state_->ws_idle_timeout.count() > 0)
            asio::co_spawn(ws_.get_executor(), ping_loop(self), log_exception);
        co_await read_loop();
        // The flag must be set before the cancels, since both loops look at it when they wake and
        // would otherwise go on waiting.
        done_ = true;
        wake_.cancel();
        ping_timer_.cancel();
        tell_service(
            [connection = connection_](Service& service) { service.ws_closed(connection); });
        // With 0 the control callback reports no further pong for a connection already announced
        // as closed.
        connection_ = 0;
    }

private:
    enum class Kind { Text, Binary, Ping, Close, Drop };
    struct Frame {
        Kind kind;
        std::string payload;
    };

    // From the service's thread onto this session's.
    void carry(Kind kind, std::string payload) {
        // The posted job owns a reference, so the session still exists when the job runs, even if
        // run() has returned by then.
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), kind, payload = std::move(payload)]() mutable {
                       self->enqueue(kind, std::move(payload));
                   });
    }

    // The job runs on the service's executor, so callers capture copies of the connection number
    // and the payload, not `this`.
    template <class F>
    void tell_service(F job) {
        asio::post(state_->service_io,
                   [&service = state_->service, job = std::move(job)]() mutable { job(service); });
    }

    void heard() { last_heard_ = std::chrono::steady_clock::now(); }

    void enqueue(Kind kind, std::string payload) {
        // Once the session is ending, late frames are dropped without a word to the sender.
        if (done_) return;
        queue_.push_back(Frame{kind, std::move(payload)});
        wake_.cancel();
    }

    asio::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer buffer;
            // Any error ends the loop: the peer's close, a message over the size limit, or a
            // socket closed by the writer or shut().
            if (co_await ws_read(ws_, buffer)) co_return;
            heard();
            // Only tests look at what a client sent; otherwise it is dropped here.
            if (ws_.got_text() && state_->record_frames)
                tell_service(
                    [connection = connection_,
                     text = beast::buffers_to_string(buffer.data())](Service& service) mutable {
                        service.ws_text_received(connection, std::move(text));
                    });
        }
    }

    // Beast allows one write at a time on a stream, so data, pings and the close all pass through
    // this loop. It is static and takes the pointer by value so that the coroutine's frame keeps
    // the session alive.
    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
        for (;;) {
            if (self->queue_.empty()) {
                if (self->done_) co_return;
                // The timer serves as a signal: it never expires, and enqueue() cancels it. A
                // cancel during a write finds no waiter, but nothing is lost because the queue is
                // looked at again before each wait.
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                co_await self->wake_.async_wait(kUse);
                continue;
            }
            // Moved into this frame so that the view passed to the write stays valid until the
            // write completes.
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
                    // Set before the wait, so that nothing more is queued while the closing
                    // handshake runs.
                    self->done_ = true;
                    error = co_await ws_close(self->ws_);
                    break;
                case Kind::Drop: {
                    self->done_ = true;
                    beast::get_lowest_layer(self->ws_).socket().close(error);
                    co_return;
                }
            }
            // Closing the socket makes the reader's pending read fail too, which brings run() to
            // its cleanup.
            if (error) {
                self->done_ = true;
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
                co_return;
            }
        }
    }

    // Keep-alive and the idle limit: a ping at every interval, and the end of a
    // connection nothing came from for longer than the idle time. With pings
    // off, the idle time alone paces the check.
    static asio::awaitable<void> ping_loop(std::shared_ptr<WsSession> self) {
        const bool pinging = self->state_->ws_ping_interval.count() > 0;
        const auto idle = self->state_->ws_idle_timeout;
        const auto interval = pinging ? self->state_->ws_ping_interval : idle;
        while (!self->done_) {
            self->ping_timer_.expires_after(interval);
            auto [error] = co_await self->ping_timer_.async_wait(kUse);
            if (error || self->done_) co_return;
            // With pings off and an idle time of 60 s, checks fall at 60 s and 120 s. If the
            // client was last heard at 10 s, the first sees 50 s and passes, the second sees 110 s
            // and closes.
            if (idle.count() > 0 && std::chrono::steady_clock::now() - self->last_heard_ > idle) {
                self->enqueue(Kind::Close, {});
                co_return;
            }
            if (!pinging) continue;
            self->enqueue(Kind::Text, notice("ping"));
            if (self->state_->ws_ping_frames) self->enqueue(Kind::Ping, {});
        }
    }

    std::shared_ptr<Server::State> state_;
    // Must stay declared before the two timers, which are built from its executor.
    WsStream ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    std::deque<Frame> queue_;
    bool done_ = false;
    // 0 stands for no connection: before the service has answered and after the session has ended.
    std::uint64_t connection_ = 0;
    std::chrono::steady_clock::time_point last_heard_;
    std::int64_t account_id_;
    common::Uuid device_id_;
};

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<Server::State> state,
                                      beast::tcp_stream stream, RawRequest request,
                                      std::int64_t account_id, common::Uuid device_id,
                                      std::chrono::steady_clock::time_point started) {
    // Has to be owned by a shared_ptr, because run() calls shared_from_this().
    auto session =
        std::make_shared<WsSession>(std::move(state), std::move(stream), account_id, device_id);
    co_await session->run(std::move(request), started);
}

}  // namespace corvane::cloud
