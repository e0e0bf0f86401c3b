/*
 * Runs a small HTTP/1.1 server on a loopback port, which replies with answers queued in advance
 * and records what it receives. An acceptor thread starts one worker per connection; each worker
 * parses a request, records it, takes the next answer from the shared queue and writes it, then
 * waits for the next request on that connection. All threads share one State under one mutex.
 * Queue an answer before sending its request, because an empty queue yields a 404. The destructor
 * wakes and joins the threads before it closes the listening socket.
 */
#include "core/rest/tests/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvane::core::rest::testing {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// send may accept only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into a failed call instead of a SIGPIPE that would end the test
// process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A 500 goes out as "500 Status", so "Internal Server Error" in a client's message cannot come
// from the wire.
std::string reason(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        default:
            return "Status";
    }
}

}  // namespace

// Stored names are already lower-case, so only the requested name is converted. With duplicates
// the first one wins; header_count reveals the others.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == lower(name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower(name); }));
}

// The mutex guards the queues, connections, workers, epoch and stopping flag. listen_fd is set
// before the acceptor thread starts and is not changed afterwards.
struct ScriptedServer::State {
    mutable std::mutex mutex;
    std::condition_variable released_cv;
    std::deque<CannedAnswer> answers;
    std::vector<RecordedRequest> requests;
    std::vector<int> connections;
    std::vector<std::thread> workers;
    // Counts releases, so a held worker can tell a new release from a spurious wake-up.
    std::uint64_t release_epoch = 0;
    bool stopping = false;
    int listen_fd = -1;
};

ScriptedServer::ScriptedServer() : state_(std::make_shared<State>()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname reads back below; tests can
    // therefore run in parallel without colliding.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    state_->listen_fd = fd;
    // Started last, since the thread uses the listening socket stored just above.
    acceptor_ = std::thread([this] {
        for (;;) {
            const int client = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The stopping check and the registration share one lock: either the destructor sees
            // this connection and shuts it down, or this loop sees stopping and closes it.
            std::lock_guard lock(state_->mutex);
            if (client < 0 || state_->stopping) {
                if (client >= 0) ::close(client);
                return;
            }
            state_->connections.push_back(client);
            state_->workers.emplace_back([this, client] { serve_connection(client); });
        }
    });
}

// Shutting the sockets down wakes threads blocked in accept or recv, and the notification wakes
// held workers. The acceptor is joined first, so that no worker can be added afterwards.
ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        ::shutdown(state_->listen_fd, SHUT_RDWR);
        for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
    }
    state_->released_cv.notify_all();
    acceptor_.join();
    // Joined outside the lock, because every worker takes the mutex once more before it ends and
    // would otherwise deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        workers.swap(state_->workers);
    }
    for (auto& worker : workers) worker.join();
    ::close(state_->listen_fd);
}

std::string ScriptedServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::answer(CannedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
}

void ScriptedServer::answer(std::uint16_t status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers) {
    answer(CannedAnswer{.status = status, .headers = std::move(headers), .body = std::move(body)});
}

void ScriptedServer::answer_json(std::uint16_t status, std::string body) {
    answer(status, std::move(body), {{"Content-Type", "application/json"}});
}

void ScriptedServer::release() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->release_epoch;
    }
    state_->released_cv.notify_all();
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Without any request it returns an empty record instead of failing.
RecordedRequest ScriptedServer::last_request() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.empty() ? RecordedRequest{} : state_->requests.back();
}

std::size_t ScriptedServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

// Answers are handed out in queue order across all connections, not per connection.
std::optional<CannedAnswer> ScriptedServer::next_answer() {
    std::lock_guard lock(state_->mutex);
    if (state_->answers.empty()) return std::nullopt;
    CannedAnswer next = std::move(state_->answers.front());
    state_->answers.pop_front();
    return next;
}

void ScriptedServer::serve_connection(int fd) {
    serve(fd);
    // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
    // number that has been closed and reused.
    std::lock_guard lock(state_->mutex);
    std::erase(state_->connections, fd);
    ::close(fd);
}

void ScriptedServer::serve(int fd) {
    std::string buffer;
    char chunk[16384];
    // Appends whatever has arrived; false means that the peer closed, the read failed or the
    // destructor shut the socket down.
    const auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return;
        }
        RecordedRequest request;
        const std::string head = buffer.substr(0, head_end);
        // Removes the head and its four separator bytes; what remains may already be the start of
        // the body.
        buffer.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.rfind(' ');
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t content_length = 0;
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Without this header the length stays 0 and the body is taken as empty.
            if (name == "content-length") content_length = std::stoul(value);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        while (buffer.size() < content_length) {
            if (!fill()) return;
        }
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);
        {
            // Recorded before any reply, so a client that has its answer can rely on
            // last_request().
            std::lock_guard lock(state_->mutex);
            state_->requests.push_back(request);
        }

        CannedAnswer answer =
            next_answer().value_or(CannedAnswer{.status = 404, .body = "no answer"});
        if (answer.held) {
            std::unique_lock lock(state_->mutex);
            // Only a release after this read lets the worker go on; an earlier one does not count.
            const std::uint64_t epoch = state_->release_epoch;
            state_->released_cv.wait(
                lock, [&] { return state_->stopping || state_->release_epoch != epoch; });
            if (state_->stopping) return;
        }
        // The client sees the connection end without a single response byte.
        if (answer.drop) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
        // These statuses have no body in HTTP, so neither a length nor content is sent, whatever
        // the answer holds.
        const bool no_body = answer.status == 204 || answer.status == 304 ||
                             (answer.status >= 100 && answer.status < 200);
        // Announces the full size even when the body is cut: 10 bytes cut at 4 announce 10 and
        // send 4, and the shutdown below makes the client see a truncated response.
        if (!no_body) response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        response += "\r\n";
        if (!no_body) {
            response +=
                answer.cut_body_at ? answer.body.substr(0, *answer.cut_body_at) : answer.body;
        }
        if (!send_all(fd, response)) return;
        if (answer.cut_body_at) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace corvane::core::rest::testing
