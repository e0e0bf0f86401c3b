// The network side of the service: one listening socket serving HTTP/1.1 and
// the WebSocket upgrade, every connection a coroutine on the given io_context.
// The server only moves bytes; what is answered is the Service's.
#pragma once

#include <cstdint>
#include <expected>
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
};

class Server {
public:
    // Binds and starts accepting; the text of the failure when it cannot bind.
    static std::expected<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io,
                                                                     Service& service,
                                                                     const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Stops accepting and ends every connection; call on the io_context's thread.
    // The io_context then runs out of work.
    void stop();

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace corvane::cloud
