// A plain-HTTP stand-in on 127.0.0.1 (port 0) that answers each path with a fixed status
// and body, one connection at a time, each closed after its answer; unknown paths get 404.
// For the services the program may reach over http on this computer (the update service).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::desktop::testing {

// `on`, `requests` and the destructor run on the caller's threads while `serve` runs on `thread_`;
// the routes pass between them under `mutex_`, the stop flag and the counter as atomics.
class HttpStubServer {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
    };

    // Port 0 lets the kernel pick a free port, which is read back after the bind. The socket
    // already listens when the thread starts, so a client may connect as soon as the constructor
    // returns.
    HttpStubServer() {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpStubServer() {
        // Set before the connection below is made: `serve` looks at the flag only after an accept
        // returns, and would otherwise take that connection for a client and wait for its request.
        stopping_ = true;
        // Wakes the accept with a connection of our own.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // May be called while the server runs; a second answer for a path replaces the first. The path
    // is matched against the whole request target, so a request for "/a?x=1" does not find "/a".
    void on(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(answer);
    }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (stopping_) return;
            if (error) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, error);
            if (error) continue;
            // Counted before the answer is written, 404s included, so a client that has its answer
            // finds its request counted.
            ++requests_;
            Answer answer{404, ""};
            {
                std::lock_guard lock(mutex_);
                if (auto found = routes_.find(std::string(request.target()));
                    found != routes_.end())
                    answer = found->second;
            }
            http::response<http::string_body> response(static_cast<http::status>(answer.status),
                                                       11);
            response.set(http::field::connection, "close");
            // A 204 has no body in HTTP, and Beast's prepare_payload throws if it is given one, so
            // a body set for it is left out.
            if (answer.status != 204) {
                response.set(http::field::content_type, "application/json");
                response.body() = answer.body;
            }
            response.prepare_payload();
            http::write(socket, response, error);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> routes_;
    std::thread thread_;
};

}  // namespace corvane::desktop::testing
