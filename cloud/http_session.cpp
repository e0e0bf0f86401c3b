/*
 * Serves one connection as a coroutine. HttpSession::run reads a request, turns it into the
 * service's own form, puts it past foreign_request_refusal, runs the handler through on_service
 * and writes the answer before it reads the next, so answers keep the order of the requests. One
 * buffer and one stream serve the whole connection, while each request gets its own parser. Parse
 * errors and refusals go to refuse, WebSocket requests to upgrade; run returns after either, since
 * the connection is then finished or given away.
 */
#include "cloud/http_session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <functional>

#include "cloud/answers.hpp"
#include "cloud/http_write.hpp"
#include "cloud/request_policy.hpp"
#include "cloud/service.hpp"
#include "cloud/ws_session.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

constexpr std::chrono::seconds kIdleTimeout{60};
// The request line and the header fields together. The client's own come to a
// few hundred bytes.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// The body is moved out of `raw`: a chunk upload is a megabyte, copied for nothing.
HttpRequest to_service_request(RawRequest& raw, const std::string& remote) {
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
    request.body = std::move(raw.body());
    request.remote_address = remote;
    return request;
}

RawResponse to_raw_response(HttpResponse response, unsigned version, bool keep_alive, bool head) {
    RawResponse raw;
    raw.version(version);
    raw.result(response.status);
    if (!response.content_type.empty()) raw.set(http::field::content_type, response.content_type);
    // insert keeps several headers of one name, such as Set-Cookie, where set would leave just the
    // last.
    for (const auto& [name, value] : response.headers) raw.insert(name, value);
    raw.body() = std::move(response.body);
    raw.keep_alive(keep_alive);
    // Works out the Content-Length from the body, so it comes after the body is in place and
    // before a HEAD answer clears it.
    raw.prepare_payload();
    // An answer to HEAD states the length of the body it leaves out.
    if (head) raw.body().clear();
    return raw;
}

// The answer to a request the parser refused; none when the connection simply
// ended or timed out, which nobody is there to read.
std::optional<HttpResponse> parse_refusal(const beast::error_code& error,
                                          const beast::flat_buffer& buffer) {
    // Timeouts and socket errors carry other categories than Beast's HTTP errors and get no
    // answer.
    if (error.category() != http::make_error_code(http::error::bad_method).category())
        return std::nullopt;
    switch (static_cast<http::error>(error.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::short_read:
        case http::error::need_more:
        case http::error::need_buffer:
        case http::error::end_of_chunk:
        case http::error::stale_parser:
            return std::nullopt;
        case http::error::body_limit:
            return message_answer(413, "Request body too large");
        case http::error::header_limit: {
            // A request line that does not end within the limit is a long URL.
            const std::string_view seen(static_cast<const char*>(buffer.data().data()),
                                        buffer.data().size());
            // A 20,000-byte target puts the first CRLF beyond 16,384 or leaves it unread, giving
            // 414; a short request line followed by a 20,000-byte cookie gives 431.
            const auto line_end = seen.find("\r\n");
            if (line_end == std::string_view::npos || line_end >= kMaxHeaderBytes)
                return message_answer(414, "Request target too long");
            return message_answer(431, "Request header fields too large");
        }
        default:
            return message_answer(400, "Malformed request");
    }
}

// Holds the coroutine until the gate opens; the wake-up comes from any thread
// and is carried onto the server's.
asio::awaitable<void> wait_at_gate(std::shared_ptr<Gate> gate) {
    auto executor = co_await asio::this_coro::executor;
    // A timer that does not expire by itself serves as the thing to wait on, and a cancel ends the
    // wait. The callback shares ownership, so the timer still exists when the gate opens.
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // The cancel is posted, not made directly, so that it runs after this coroutine has reached
    // async_wait. A cancel made earlier would find no wait to end, and the coroutine would stay
    // held.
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

// Lives in serve_http's coroutine frame until run ends, and owns the stream until upgrade passes
// it on.
class HttpSession final : public Tracked {
public:
    HttpSession(std::shared_ptr<Server::State> state, tcp::socket socket)
        : state_(std::move(state)), stream_(std::move(socket)) {
        // The address is read once and kept for all requests of the connection. If the peer has
        // already gone, the error is dropped and a default address stands in.
        beast::error_code ignored;
        remote_ = stream_.socket().remote_endpoint(ignored).address().to_string();
    }

    // Closing the socket makes a pending read or write finish with an error, which leads run to
    // its end. run and upgrade also call this to drop a connection without an answer.
    void shut(bool) override {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    asio::awaitable<void> run() {
        TrackScope tracked(*state_, *this);
        beast::flat_buffer buffer;
        // Each read takes what the buffer has room for, and the body is moved out of
        // it as it comes, so it keeps its first size: left at 512 bytes, a 1 MiB
        // chunk would take two thousand reads.
        buffer.reserve(kReadBufferBytes);
        for (;;) {
            // A Beast parser takes one message, so each request needs a new one; bytes of a
            // following request that were already read wait in buffer.
            http::request_parser<http::string_body> parser;
            parser.header_limit(kMaxHeaderBytes);
            parser.body_limit(state_->max_body_bytes);
            // The deadline covers the idle wait and the whole request together: a body still
            // arriving after 60 seconds is cut off.
            stream_.expires_after(kIdleTimeout);
            auto [error, size] = co_await http::async_read(stream_, buffer, parser, kUse);
            // Taken after the read, so the logged time leaves out the idle wait and the upload.
            const auto started = std::chrono::steady_clock::now();
            if (error) {
                if (auto refusal = parse_refusal(error, buffer))
                    co_await refuse(std::move(*refusal), parser.get(), started);
                co_return;
            }
            RawRequest raw = parser.release();
            const bool head = raw.method() == http::verb::head;
            // Empties raw's body; its method, target, version and fields remain for the log, the
            // answer and the upgrade.
            HttpRequest request = to_service_request(raw, remote_);
            // Comes before the upgrade test, so WebSocket requests are held to it too.
            if (auto refusal = foreign_request_refusal(request, state_->options.address)) {
                co_await refuse(std::move(*refusal), raw, started);
                co_return;
            }
            if (beast::websocket::is_upgrade(raw)) {
                co_await upgrade(std::move(raw), std::move(request), started);
                co_return;
            }
            // Once stopped is set, the answer announces the close and the loop ends after writing
            // it.
            const bool keep_alive = raw.keep_alive() && !state_->stopped;
            Answer answer;
            try {
                auto job = [&service = state_->service, request = std::move(request)] {
                    return service.handle(request);
                };
                // An exception from the handler surfaces at this co_await and becomes an error
                // answer, so it does not end the connection.
                answer = co_await on_service(*state_, std::move(job));
            } catch (const std::exception& e) {
                common::log_error(std::string("cloud: handler failed: ") + e.what());
                answer = Answer::of(internal_error());
            }
            co_await hold_answer(answer.delay, answer.gate);
            const std::string path = target_path(raw);
            if (answer.drop_connection) {
                // Status 0 in the log marks a request that got no answer.
                state_->log_request(raw.method_string(), path, 0, started);
                shut(false);
                co_return;
            }
            const unsigned status = answer.response.status;
            auto response =
                to_raw_response(std::move(answer.response), raw.version(), keep_alive, head);
            auto write_error = co_await write(response);
            state_->log_request(raw.method_string(), path, status, started);
            if (write_error || !keep_alive) break;
        }
        beast::error_code ignored;
        // Closes just the sending side, so the client can still read the answer to its end.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    asio::awaitable<beast::error_code> write(RawResponse& response) {
        // The deadline set for the read has kept running while the handler worked or the answer
        // was held, so writing needs its own.
        stream_.expires_after(kIdleTimeout);
        co_return co_await write_response(stream_, response);
    }

    // Answers a request that ends the connection, then reads what the client
    // still sends until it gives up, so that it sees the answer rather than a
    // reset connection.
    asio::awaitable<void> refuse(HttpResponse refusal, const RawRequest& header,
                                 std::chrono::steady_clock::time_point started) {
        const unsigned status = refusal.status;
        // A refused request may carry any version; 10 is kept, and all others are answered as 11.
        const unsigned version = header.version() == 10 ? 10 : 11;
        auto response = to_raw_response(std::move(refusal), version, false,
                                        header.method() == http::verb::head);
        (void)co_await write(response);  // the drain below ends the connection either way
        state_->log_request(header.method_string(), target_path(header), status, started);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16 * 1024> scratch{};
        // Set once, outside the loop: the drain as a whole gets five seconds, however steadily the
        // client keeps sending.
        stream_.expires_after(std::chrono::seconds(5));
        for (;;) {
            auto [error, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUse);
            if (error) break;
        }
    }

    // Ends in one of three ways: dropped, refused with an answer, or handed to serve_websocket.
    // raw and request are taken by value because the coroutine needs them across its waits.
    asio::awaitable<void> upgrade(RawRequest raw, HttpRequest request,
                                  std::chrono::steady_clock::time_point started) {
        WsAdmission admission;
        try {
            auto job = [&service = state_->service, request = std::move(request)] {
                return service.admit_websocket(request);
            };
            admission = co_await on_service(*state_, std::move(job));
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
            auto response = to_raw_response(std::move(admission.refusal->response), raw.version(),
                                            false, false);
            (void)co_await write(response);  // the connection ends after it either way
            state_->log_request(raw.method_string(), path, status, started);
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        // Gives the stream away; run must return after this without touching stream_.
        co_await serve_websocket(state_, std::move(stream_), std::move(raw), admission.account_id,
                                 admission.device_id, started);
    }

    std::shared_ptr<Server::State> state_;
    beast::tcp_stream stream_;
    std::string remote_;
};

}  // namespace

asio::awaitable<void> serve_http(std::shared_ptr<Server::State> state, tcp::socket socket) {
    HttpSession session(std::move(state), std::move(socket));
    co_await session.run();
}

}  // namespace corvane::cloud
