/*
 * Starts a loopback HTTP API, routes its requests, and publishes its port and bearer token through
 * two files in the data folder. start_ipc_server builds one IpcState, which the router, the
 * rotation task and the candidate sweep share through shared_ptr. A request passes the guards in
 * on_head, then on_request finds its handler in kRoutes. The token file is written before the
 * listener is bound and the port file after it, so a client that finds the new port can already
 * read the token. At exit remove_ipc_files retires the token, which also ends the rotation.
 */
#include "desktop/bridge/ipc_server.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "desktop/bridge/candidate_routes.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/bridge/read_routes.hpp"
#include "desktop/bridge/status_routes.hpp"
#include "desktop/bridge/write_routes.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::bridge {

namespace net = boost::asio;

namespace {

using RouteHandler = net::awaitable<HttpResponse> (*)(std::shared_ptr<IpcState>, HttpRequest);

struct Route {
    std::string_view method;
    std::string_view path;
    RouteHandler handler;
};

// In registration order; every path here has its limit in kRouteLimits.
constexpr std::array kRoutes = {
    Route{"GET", "/api/status", &handle_status},
    Route{"POST", "/api/lock", &handle_lock},
    Route{"POST", "/api/search", &handle_search},
    Route{"POST", "/api/fill", &handle_fill},
    Route{"POST", "/api/totp", &handle_totp},
    Route{"POST", "/api/save", &handle_save},
    Route{"POST", "/api/match", &handle_match},
    Route{"POST", "/api/clipboard", &handle_clipboard},
    Route{"POST", "/api/items-by-ids", &handle_items_by_ids},
    Route{"POST", "/api/candidates/put", &handle_candidate_put},
    Route{"POST", "/api/candidates/list", &handle_candidate_list},
    Route{"POST", "/api/candidates/commit", &handle_candidate_commit},
    Route{"POST", "/api/candidates/delete", &handle_candidate_delete},
};

class IpcRouter final : public HttpHandler {
public:
    explicit IpcRouter(std::shared_ptr<IpcState> state) : state_(std::move(state)) {}

    // The three layers, outermost first; they also stand before the not-found answer.
    std::optional<HttpResponse> on_head(const HttpRequest& head) override {
        // The first refusal is returned at once, so a request turned away here never reaches the
        // two guards below.
        if (auto refused = origin_and_host_guard(head)) return refused;
        if (auto refused = update_policy_guard(head, *state_)) return refused;
        return rate_limit_guard(head, *state_);
    }

    // Compares the path first and the method second, which separates the two failures: GET
    // /api/lock finds its path but no matching method and gets 405, while an unlisted path gets
    // 404.
    net::awaitable<HttpResponse> on_request(HttpRequest request) override {
        bool path_known = false;
        for (const Route& route : kRoutes) {
            if (route.path != request.path) continue;
            path_known = true;
            if (route.method == request.method) {
                // Moving the request inside the loop is allowed only because this statement also
                // leaves it.
                co_return co_await route.handler(state_, std::move(request));
            }
        }
        co_return empty_response(path_known ? 405 : 404);
    }

private:
    std::shared_ptr<IpcState> state_;
};

std::string file_error_text(const common::FileError& error) { return error.message; }

// Drawn, written and taken into use once an hour; a failed rotation keeps the old token
// until the next hour. Ends once the API's files are removed at exit.
net::awaitable<void> rotate_tokens(std::shared_ptr<IpcState> state, std::filesystem::path file,
                                   std::chrono::milliseconds period) {
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor);
    for (;;) {
        // Set anew in each round, so the period counts from the end of the previous attempt, and a
        // failed one is followed by a whole period too.
        timer.expires_after(period);
        auto [waited] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (waited) co_return;  // the runtime is stopping
        auto next = new_token();
        if (!next) {
            common::log_error("IPC token rotation failed: " +
                              std::system_category().message(next.error().os_error));
            continue;
        }
        // Captures by reference: the coroutine stays suspended at the co_await below until the
        // work is done, so its frame keeps state, file and next alive. The lambda moves the token
        // out of next and so may run only once.
        auto work = [&state, &file, &next] {
            return rotate_token(state->token, file, std::move(*next));
        };
        auto rotated = co_await on_blocking_pool(work);
        if (!rotated) {
            // BearerToken::rotate refuses with this code after retire, and nothing undoes a
            // retirement, so further rounds would be useless.
            if (rotated.error().code == EBADF) co_return;  // retired at exit
            common::log_error("IPC token rotation failed: " + file_error_text(rotated.error()));
            continue;
        }
        common::log_info("IPC token rotated");
    }
}

// Holds its own reference to the server, which therefore lives on even if the caller drops the
// returned RunningIpcServer.
net::awaitable<void> serve(std::shared_ptr<HttpServer> server,
                           std::shared_ptr<HttpHandler> router) {
    auto served = co_await server->serve(std::move(router));
    if (!served) common::log_error("IPC server error: " + served.error());
}

net::awaitable<void> start_and_forget(IpcServerConfig config);

}  // namespace

// Each byte becomes two digits, high half first: 0xa7 gives 'a' and then '7', so 32 bytes make 64
// characters. When the random source fails, the error is returned before any digit is built.
std::expected<common::SecretString, common::RandomError> new_token() {
    common::SecretBytes raw(32);
    if (auto filled = common::fill_random(std::span(raw.data(), raw.size())); !filled)
        return std::unexpected(filled.error());
    constexpr char kHex[] = "0123456789abcdef";
    common::SecretString token;
    token.reserve(2 * raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        token.push_back(kHex[raw.data()[i] >> 4]);
        token.push_back(kHex[raw.data()[i] & 0x0f]);
    }
    return token;
}

std::expected<void, common::FileError> rotate_token(BearerToken& token,
                                                    const std::filesystem::path& file,
                                                    common::SecretString next) {
    return token.rotate(file, std::move(next));
}

std::shared_ptr<HttpHandler> make_ipc_router(std::shared_ptr<IpcState> state) {
    return std::make_shared<IpcRouter>(std::move(state));
}

// The config is taken by value because the coroutine suspends several times. Some members are
// moved into the state, so the lines after that may read only clock, data_dir, limits, live and
// rotation_period.
net::awaitable<std::optional<RunningIpcServer>> start_ipc_server(IpcServerConfig config) {
    const auto executor = co_await net::this_coro::executor;
    auto token = new_token();
    if (!token) {
        // Nothing was written: the line says what failed.
        common::log_error("Failed to generate api_token: " +
                          std::system_category().message(token.error().os_error));
        co_return std::nullopt;
    }
    const std::filesystem::path token_file = config.data_dir / kTokenFile;
    const std::filesystem::path port_file = config.data_dir / kPortFile;

    // Borrows the token, so the write has to be complete before the token is moved into the state
    // further down.
    auto write_token = [&token_file, &token] {
        return write_private_atomic(token_file, token->view());
    };
    if (auto written = co_await on_blocking_pool(write_token); !written) {
        common::log_error("Failed to write api_token: " + file_error_text(written.error()));
        co_return std::nullopt;
    }

    // Built in place, because the mutexes inside the token, the rate limiter and the caches make
    // IpcState impossible to copy or move. The initializers have to follow the members'
    // declaration order.
    auto state = std::shared_ptr<IpcState>(new IpcState{
        .session = std::move(config.session),
        .lock_callback = std::move(config.lock_callback),
        .token = BearerToken(std::move(*token)),
        .rate_limiter = RateLimiter(config.clock),
        .instance_id = common::Uuid::new_v4().to_string(),
        .candidates = {},
        .idempotency_cache = {},
        .clipboard = std::move(config.clipboard),
        .update_gate = std::move(config.update_gate),
        .clock = config.clock,
        .data_dir = config.data_dir,
        .last_seen = std::move(config.last_seen),
        .vault_changed = std::move(config.vault_changed),
    });
    // A later start in the same process keeps the first one.
    if (config.live) (void)config.live->offer(state);
    auto router = make_ipc_router(state);

    // Port 0 lets the system choose a free port, so the number is known only after the bind and
    // the port file cannot be written earlier.
    auto bound = HttpServer::bind_loopback(executor, 0, config.limits);
    if (!bound) {
        common::log_error("Failed to bind IPC server: " + bound.error());
        co_return std::nullopt;
    }
    std::shared_ptr<HttpServer> server = std::move(*bound);
    const std::string port = std::to_string(server->port());
    auto write_port = [&port_file, &port] { return write_private_atomic(port_file, port); };
    if (auto written = co_await on_blocking_pool(write_port); !written) {
        common::log_error("Failed to write api_port: " + file_error_text(written.error()));
        // Clients learn the port from the file that could not be written, so the listener is not
        // left open.
        server->close();
        co_return std::nullopt;
    }
    common::log_info("IPC server listening on 127.0.0.1:" + port);

    // The three tasks are detached and get copies of the shared pointers and of the path, since
    // this coroutine's locals are gone once it returns.
    net::co_spawn(executor, serve(server, std::move(router)), net::detached);
    net::co_spawn(executor, rotate_tokens(state, token_file, config.rotation_period),
                  net::detached);
    net::co_spawn(executor, sweep_candidates_every_second(state), net::detached);
    co_return RunningIpcServer{std::move(state), std::move(server)};
}

// The config moves into the coroutine's own frame, so the caller need not keep it alive.
void spawn_ipc_server(const net::any_io_executor& executor, IpcServerConfig config) {
    net::co_spawn(executor, start_and_forget(std::move(config)), net::detached);
}

namespace {
net::awaitable<void> start_and_forget(IpcServerConfig config) {
    (void)co_await start_ipc_server(std::move(config));  // failures are logged inside
}
}  // namespace

// Does nothing when the slot holds no state. Both removals run inside retire, under the token's
// write lock: a rotation already writing finishes first and its file is then removed, and a later
// one is refused, so the token file does not come back.
void remove_ipc_files(const LiveIpc& live) {
    const auto state = live.get();
    if (!state) return;
    state->token.retire([&state] {
        std::error_code ignored;  // a file already gone is what is wanted
        std::filesystem::remove(state->data_dir / kPortFile, ignored);
        std::filesystem::remove(state->data_dir / kTokenFile, ignored);
    });
}

}  // namespace corvane::desktop::bridge
