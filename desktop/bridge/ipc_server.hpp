// The local HTTP API for the browser extension's native messaging host: its start-up, the
// bearer token and its hourly renewal, the two files through which the host finds the
// server ("api_token" and "api_port"), and the route table behind the guards.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/private_file.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"
#include "desktop/state/live_ipc.hpp"

namespace corvane::desktop::bridge {

inline constexpr std::string_view kTokenFile = "api_token";
inline constexpr std::string_view kPortFile = "api_port";
inline constexpr std::chrono::milliseconds kTokenRotationPeriod = std::chrono::hours(1);
// The event the windows hear when the bridge has written to the vault.
inline constexpr std::string_view kVaultChangedEvent = "vault-changed";

struct IpcServerConfig {
    // The account data folder; it is not created here.
    std::filesystem::path data_dir;
    std::shared_ptr<core::session::SessionHandle> session;
    // The application's lock sequence, run by POST /api/lock.
    std::shared_ptr<const std::function<void()>> lock_callback;
    std::shared_ptr<const UpdateRecoveryState> update_gate;
    // The clipboard route's clipboard (with its clearing after a delay).
    std::shared_ptr<ClipboardService> clipboard;
    // Where an accepted token is recorded (the application's state owns it); none: nowhere.
    std::shared_ptr<std::atomic<std::uint64_t>> last_seen;
    // The slot through which the lock sequence and the exit reach the running API; the
    // first start offered to it fills it. None: nothing reaches this server.
    std::shared_ptr<LiveIpc> live;
    // The program's clock (the application's state owns it).
    std::shared_ptr<const common::Clock> clock;
    std::chrono::milliseconds rotation_period = kTokenRotationPeriod;
    HttpLimits limits{};
    // Run after each item the bridge saved: the open windows reload their list.
    std::shared_ptr<const std::function<void()>> vault_changed = nullptr;
};

struct RunningIpcServer {
    std::shared_ptr<IpcState> state;
    std::shared_ptr<HttpServer> server;
};

// 32 bytes of the system's randomness as 64 lower-case hexadecimal characters.
std::expected<common::SecretString, common::RandomError> new_token();

// Replaces the token file and then the token in memory, under the token's write lock.
std::expected<void, common::FileError> rotate_token(BearerToken& token,
                                                    const std::filesystem::path& file,
                                                    common::SecretString next);

// Start-up: the token file, the state, the listener on 127.0.0.1 with a port of the
// system's choosing, the port file, then the serve and token-rotation tasks on the
// coroutine's executor (the async runtime). Each failure is logged and ends it with none:
// the program then has no local API until it restarts.
boost::asio::awaitable<std::optional<RunningIpcServer>> start_ipc_server(IpcServerConfig config);

// The setup hook's step: start_ipc_server spawned on `executor`, not awaited.
void spawn_ipc_server(const boost::asio::any_io_executor& executor, IpcServerConfig config);

// At an orderly exit: removes "api_token" and "api_port" of the running API, so that the
// freed port and a stale token are offered to nobody, and stops its rotation.
void remove_ipc_files(const LiveIpc& live);

// The router behind the guards, as the server runs it (tests drive it in-process).
std::shared_ptr<HttpHandler> make_ipc_router(std::shared_ptr<IpcState> state);

}  // namespace corvane::desktop::bridge
