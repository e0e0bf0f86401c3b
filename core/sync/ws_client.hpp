// WsClient: the one WebSocket connection to the cloud service that carries its
// notifications between the periodic syncs. A connection task on the async runtime
// fetches a one-time ticket, connects, turns the server's messages into WsEvent
// values for the notification listener, answers pings and reconnects with
// exponential back-off. It interprets nothing and touches neither the vault nor
// the sync state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "core/sync/ws_backoff.hpp"

namespace corvane::core::sync {

struct WsEvent {
    struct SyncNotify {
        std::int64_t revision = 0;
        bool operator==(const SyncNotify&) const = default;
    };
    struct DeviceRevoked {
        bool operator==(const DeviceRevoked&) const = default;
    };
    struct ForceLogout {
        std::string reason;
        bool operator==(const ForceLogout&) const = default;
    };
    struct ForceReauth {
        std::string reason;
        bool operator==(const ForceReauth&) const = default;
    };
    struct ShareReceived {
        std::string share_id;
        bool operator==(const ShareReceived&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };

    std::variant<SyncNotify, DeviceRevoked, ForceLogout, ForceReauth, ShareReceived, Connected,
                 Disconnected>
        value;

    bool operator==(const WsEvent&) const = default;
};

// The sending end of the event channel, owned by the connection task. `send` never
// blocks and drops the event when the receiver is gone; destroying the sender
// closes the channel, which ends the listener once it has drained it.
class WsEventSender {
public:
    virtual ~WsEventSender() = default;
    virtual void send(WsEvent event) = 0;
};

// Asked before every connection attempt, so a renewed token is picked up without
// reconnecting; none while no session has one.
using WsTokenSource = std::function<std::optional<common::SecretString>()>;

// Where the connection task runs: its coroutines on `executor`, the blocking
// ticket request on `blocking_pool`, through `transport` (the runtime's, which the
// sync engine's requests go through too; it may be null only when the options bring
// a ticket fetcher of their own). The executor and the pool must outlive the task.
struct WsRuntime {
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool* blocking_pool = nullptr;
    rest::SharedTransport transport;
};

// Fetches the ticket for a connection: (ticket URL, access token) -> the ticket,
// or a network CoreError with its text.
using WsTicketFetcher = std::function<CoreResult<common::SecretString>(
    const std::string&, const common::SecretString&)>;
// Waits the given time on the task's executor. Tests inject one that records the
// delay and returns at once.
using WsSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

inline constexpr std::chrono::seconds kWsNoTokenWait{5};
inline constexpr std::chrono::seconds kWsHandshakeTimeout{20};
// The service is expected to ping about every 30 s; a connection silent for twice
// that is taken for hung or half-open and replaced.
inline constexpr std::chrono::seconds kWsReadIdleTimeout{60};

struct WsClientOptions {
    // Null: the ticket request through the runtime's transport.
    WsTicketFetcher fetch_ticket;
    // Null: a steady timer.
    WsSleep sleep;
    // The program's clock; its monotonic reading says how long a connection stayed up
    // (for the back-off). Never null.
    std::shared_ptr<const common::Clock> clock;
    std::chrono::milliseconds handshake_timeout = kWsHandshakeTimeout;
    // None: reads wait as long as the connection stays open.
    std::optional<std::chrono::milliseconds> read_idle_timeout = kWsReadIdleTimeout;
    // A further trusted root (PEM file) beside the system's, for tests.
    std::optional<std::string> extra_ca_file;
};

class WsClient {
public:
    // The options carry the clock, so there is no default.
    explicit WsClient(WsClientOptions options);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Disconnects any running task, then starts a new one for `url` (a ws:// or
    // wss:// URL ending in "/ws"). Returns at once; the first attempt is made by the
    // task. Never fails: every problem is retried by the task.
    void connect(const WsRuntime& runtime, std::string url, WsTokenSource token_source,
                 std::unique_ptr<WsEventSender> events);

    // Stops and aborts the running task, if any. Waits for nothing but an event
    // being handed to the sender at that moment, or a connect running on another
    // thread (whose task it then stops); callable from any thread, any number of
    // times. Once it returns the task sends no further event; it drops its event
    // sender, which closes the channel.
    void disconnect();

    // Disconnects for good: a later connect starts nothing and drops its sender.
    // For the program's exit, after which the executor the tasks ran on goes away
    // before this client does, so no connection may be left to it.
    void close();

    // A connection task was started (or a connection set below) and neither
    // disconnected nor replaced.
    bool connected() const;

    // A connection run by someone else, stopped by `stop` on the next disconnect (or
    // when another is set): the lock paths' tests watch the disconnect through it.
    void set_connection(std::function<void()> stop);

    struct Control;

private:
    void disconnect_locked();

    WsClientOptions options_;
    // Orders connect, disconnect and close: a task being started is either stopped by
    // a disconnect on another thread or started after it, never left running.
    std::mutex lifecycle_mutex_;
    bool closed_ = false;  // under lifecycle_mutex_
    mutable std::shared_mutex stop_mutex_;
    std::shared_ptr<Control> stop_tx_;
    mutable std::shared_mutex task_mutex_;
    std::shared_ptr<Control> task_handle_;
    std::function<void()> external_stop_;  // under task_mutex_
};

// What a server text frame means: an event, the pong answer, or nothing. Exposed
// for the message table's tests.
struct WsServerMessage {
    std::optional<WsEvent> event;
    bool answer_pong = false;
};
WsServerMessage parse_server_message(std::string_view text);

// "ws://host:port/path" split for the connection; none when not a ws or wss URL.
struct WsUrlParts {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;
    std::string target;  // path and query, "/" at least
};
std::optional<WsUrlParts> parse_ws_url(std::string_view url);

}  // namespace corvane::core::sync
