#include "cloud/http_session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <functional>

#include "cloud/answers.hpp"
#include "cloud/http_write.hpp"
#include "cloud/service.hpp"
#include "cloud/ws_session.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

constexpr std::chrono::seconds kIdleTimeout{60};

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

RawResponse to_raw_response(HttpResponse response, unsigned version, bool keep_alive) {
    RawResponse raw;
    raw.version(version);
    raw.result(response.status);
    if (!response.content_type.empty()) raw.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) raw.insert(name, value);
    raw.body() = std::move(response.body);
    raw.keep_alive(keep_alive);
    raw.prepare_payload();
    return raw;
}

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
            if (beast::websocket::is_upgrade(raw)) {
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
            auto write_error = co_await write(response);
            state_->log_request(raw.method_string(), path, status, started);
            if (write_error || !keep_alive) break;
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    asio::awaitable<beast::error_code> write(RawResponse& response) {
        stream_.expires_after(kIdleTimeout);
        co_return co_await write_response(stream_, response);
    }

    // Answers 413 and reads what the client still sends until it gives up, so
    // that it sees the answer rather than a reset connection.
    asio::awaitable<void> refuse_oversize(const RawRequest& header,
                                          std::chrono::steady_clock::time_point started) {
        auto response =
            to_raw_response(message_answer(413, "Request body too large"), header.version(), false);
        (void)co_await write(response);  // the drain below ends the connection either way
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
            (void)co_await write(response);  // the connection ends after it either way
            state_->log_request(raw.method_string(), path, status, started);
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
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
