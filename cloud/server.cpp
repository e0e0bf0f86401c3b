#include "cloud/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "cloud/http_session.hpp"
#include "cloud/server_state.hpp"
#include "cloud/service.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

constexpr std::chrono::seconds kStopGrace{2};
// Accepting again after the process ran out of descriptors: soon at first, at
// most this rarely, so that a full table neither spins a core nor leaves a
// waiting client unanswered long once a descriptor is free.
constexpr std::chrono::milliseconds kFirstAcceptRetry{50};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

bool out_of_descriptors(const beast::error_code& error) {
    return error == asio::error::no_descriptors || error.value() == ENFILE ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
    asio::steady_timer pause(state->io);
    std::chrono::milliseconds retry = kFirstAcceptRetry;
    bool paused = false;
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(kUse);
        if (state->stopped) co_return;
        if (error == asio::error::operation_aborted) co_return;
        if (error && out_of_descriptors(error)) {
            // The connection waits in the backlog; the open ones go on being
            // served while this loop waits for a descriptor to come free.
            if (!paused) {
                common::log_warn("cloud: accepting paused, no descriptor free: " + error.message());
                paused = true;
            }
            pause.expires_after(retry);
            (void)co_await pause.async_wait(kUse);  // a stop closes the acceptor and ends the loop
            retry = std::min(retry * 2, kLastAcceptRetry);
            continue;
        }
        if (paused) {
            common::log_info("cloud: accepting again");
            paused = false;
            retry = kFirstAcceptRetry;
        }
        if (error) {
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

// The service's periodic work, on its own thread.
void schedule_tick(const std::shared_ptr<Server::State>& state) {
    state->tick_timer->expires_after(state->options.tick_every);
    state->tick_timer->async_wait([weak = std::weak_ptr(state)](const beast::error_code& error) {
        auto alive = weak.lock();
        if (error || !alive || alive->ticks_ended) return;
        alive->service.tick();
        schedule_tick(alive);
    });
}

}  // namespace

Server::State::State(asio::io_context& context, Service& svc, ServerOptions opts)
    : io(context),
      options(std::move(opts)),
      max_body_bytes(svc.options().max_body_bytes),
      ws_ping_interval(svc.options().ws_ping_interval),
      ws_ping_frames(svc.options().ws_ping_frames),
      ws_idle_timeout(svc.options().ws_idle_timeout),
      record_frames(svc.options().test_mode),
      acceptor(context),
      service(svc) {}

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
    state->service_work.emplace(state->service_io.get_executor());
    state->tick_timer.emplace(state->service_io);
    schedule_tick(state);
    state->service_thread = std::thread([raw = state.get()] { raw->service_io.run(); });
    asio::co_spawn(io, accept_loop(state), log_exception);
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
    asio::post(state_->service_io, [state = state_.get()] {
        state->ticks_ended = true;
        state->tick_timer->cancel();
        state->service.flush();
    });
    state_->service_work.reset();
    state_->service_thread.join();
}

std::uint16_t Server::port() const {
    beast::error_code ignored;
    return state_->acceptor.local_endpoint(ignored).port();
}

void Server::post_to_service(std::function<void()> job) {
    asio::post(state_->service_io, std::move(job));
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
