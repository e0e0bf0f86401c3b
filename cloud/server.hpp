// The network side of the service: one listening socket serving HTTP/1.1 and
// the WebSocket upgrade, every connection a coroutine on the given io_context.
// The server only moves bytes; what is answered is the Service's, and every
// call into the Service runs on a thread of its own (the service's thread), so
// that database work never holds up the connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace corvane::cloud {

class Service;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port, read back with port()
    bool log_requests = true;
    // How often the service's timed work (sweeps, held-back writes) runs.
    std::chrono::milliseconds tick_every{1000};
};

class Server {
public:
    // Binds, starts the service's thread and starts accepting; the text of the
    // failure when it cannot bind. `service` must outlive the server.
    static std::expected<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io,
                                                                     Service& service,
                                                                     const ServerOptions& options);
    // Runs what was posted to the service's thread, writes what the service
    // still holds back (the batched last-sync stamps), and ends that thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Stops accepting and ends every connection; call on the io_context's thread.
    // The io_context then runs out of work.
    void stop();
    // Runs `job` on the service's thread, where every Service call belongs.
    void post_to_service(std::function<void()> job);

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace corvane::cloud
