#include "cloud/server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <vector>

#include "cloud/http_session.hpp"
#include "cloud/server_state.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

constexpr std::chrono::seconds kStopGrace{2};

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
        asio::co_spawn(state->io, serve_http(state, std::move(socket)), log_exception);
    }
}

}  // namespace

void Server::State::log_request(std::string_view method, std::string_view path, unsigned status,
                                std::chrono::steady_clock::time_point started) const {
    if (!options.log_requests) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f ms", ms);
    common::log_info(std::string(method) + " " + std::string(path) + " " + std::to_string(status) +
                     " " + elapsed);
}

TrackScope::TrackScope(Server::State& state, Tracked& tracked) : state_(state), tracked_(tracked) {
    state_.live.insert(&tracked_);
}

TrackScope::~TrackScope() {
    state_.live.erase(&tracked_);
    // The last connection gone: a stop need not wait out its grace.
    if (state_.stopped && state_.live.empty() && state_.stop_timer) state_.stop_timer->cancel();
}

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

std::string target_path(const RawRequest& raw) {
    const std::string_view target(raw.target().data(), raw.target().size());
    return std::string(target.substr(0, target.find('?')));
}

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
