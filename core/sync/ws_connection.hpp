// One WebSocket connection of the client's task, from the name lookup to the last
// frame. Each stream kind is compiled in its own unit (ws_connection_plain.cpp and
// ws_connection_tls.cpp): instantiated together in one they made the heaviest compile
// of the tree. Only ws_client.cpp and those two units include this.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/core_error.hpp"
#include "core/sync/ws_client.hpp"

namespace corvane::core::sync {

// One connection task's signals. `stop` is the stop message (or the closed stop
// channel); `aborted` means the task is dropped: it must send nothing more and
// close its connection without a Close frame. `interrupt` is whatever wakes the
// task's current wait; it is touched only on the task's strand.
struct WsClient::Control : std::enable_shared_from_this<WsClient::Control> {
    explicit Control(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}

    // Callable from any thread: the wake-up runs on the strand.
    void signal() {
        boost::asio::post(strand, [self = shared_from_this()] {
            if (self->interrupt) self->interrupt();
        });
    }

    // Marks the task aborted once no event is on its way: an event already past the
    // check in `send_unless_aborted` reaches the listener before this returns, and
    // none follows.
    void abort() {
        std::lock_guard lock(emit_mutex);
        aborted.store(true);
    }

    // The sender's send never waits, so the lock is held only for that.
    void send_unless_aborted(WsEventSender* events, WsEvent event) {
        std::lock_guard lock(emit_mutex);
        if (!aborted.load() && events != nullptr) events->send(std::move(event));
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::atomic<bool> stop{false};
    std::atomic<bool> aborted{false};
    std::mutex emit_mutex;
    std::function<void()> interrupt;
};

namespace ws_detail {

// How a connection ended when it did not fail.
enum class Ended { ByServer, ByStop, Aborted };

// What a connection needs of the task that runs it.
class ConnectionHost {
public:
    virtual WsClient::Control& control() = 0;
    virtual bool aborted() const = 0;
    virtual bool stopped() const = 0;
    // Before the connection is up a stop ends the task like one seen while connected.
    virtual Ended interruption() const = 0;
    virtual void emit(WsEvent event) = 0;
    // The handshake completed: logged, timed and told to the listener.
    virtual void connected() = 0;

protected:
    ~ConnectionHost() = default;
};

struct ConnectionParams {
    const WsUrlParts& parts;
    const std::string& target;  // path and query, the ticket included
    std::chrono::milliseconds handshake_timeout;
    std::optional<std::chrono::milliseconds> read_idle_timeout;
    const std::optional<std::string>& extra_ca_file;  // TLS only
};

boost::asio::awaitable<CoreResult<Ended>> run_plain_connection(ConnectionHost& host,
                                                               const ConnectionParams& params);
boost::asio::awaitable<CoreResult<Ended>> run_tls_connection(ConnectionHost& host,
                                                             const ConnectionParams& params);

}  // namespace ws_detail

}  // namespace corvane::core::sync
