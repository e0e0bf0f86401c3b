// A loopback HTTP/1.1 server for the REST tests: it answers each request with the
// next canned answer (404 when none is left), records every request, and can hold
// an answer until released, drop the connection, or cut a body short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::core::rest::testing {

struct CannedAnswer {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Wait for release() before answering.
    bool held = false;
    // Close the connection instead of answering.
    bool drop = false;
    // Announce the body's full length but send only this many bytes, then close.
    std::optional<std::size_t> cut_body_at{};
};

struct RecordedRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::uint16_t port() const noexcept { return port_; }

    void answer(CannedAnswer answer);
    void answer(std::uint16_t status, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});
    void answer_json(std::uint16_t status, std::string body);
    // Lets every held answer go.
    void release();

    std::vector<RecordedRequest> requests() const;
    RecordedRequest last_request() const;
    std::size_t request_count() const;

private:
    struct State;
    void serve_connection(int fd);
    void serve(int fd);
    std::optional<CannedAnswer> next_answer();

    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

}  // namespace corvane::core::rest::testing
