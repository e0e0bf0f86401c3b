// The real corvane-nmh as a child process, its standard streams on pipes, against a
// stand-in desktop program on 127.0.0.1 that answers as scripted and records what it got.
// Replies are compared byte for byte; every run must end with status 0 and a silent
// standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/testing/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable. run_host copies its entries to build
// the child's environment.
extern char** environ;

namespace corvane::nmh {
namespace {
namespace host_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The two tokens differ so that the Authorization header shows which content of the token file the
// host had read when it sent a request.
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kNewToken =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The longest answer body the host accepts, in bytes. BoundsAnswersAndReplies sends one of exactly
// this size and one a byte longer.
constexpr std::size_t kMaxAnswer = 1'047'552;

// The desktop's status answer; the host writes objects back with their keys in order.
constexpr std::string_view kStatusAnswer =
    R"({"unlocked":true,"version":"0.1.0","capabilities":["credential_update","session_binding",)"
    R"("idempotent_save","vault_lock","clipboard_copy","credential_candidates","items_by_ids"],)"
    R"("session_id":"7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f:3"})";
// The keys of the object are sorted, but the array of capabilities keeps the order in which the
// desktop sent it.
constexpr std::string_view kStatusPayload =
    R"({"capabilities":["credential_update","session_binding","idempotent_save","vault_lock",)"
    R"("clipboard_copy","credential_candidates","items_by_ids"],)"
    R"("session_id":"7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f:3","unlocked":true,"version":"0.1.0"})";

// Expected when no answer begins at all: nothing listens, the desktop hangs up, or the port or
// token file cannot be used.
constexpr std::string_view kUnavailable =
    R"({"error":{"code":"transport","message":"Desktop connection unavailable"}})";
// Unlike kUnavailable, this one needs an answer that began: its header arrived, but the connection
// closed before the promised body was complete.
constexpr std::string_view kInterrupted =
    R"({"error":{"code":"transport","message":"Desktop response interrupted"}})";
constexpr std::string_view kInvalid =
    R"({"error":{"code":"protocol","message":"Invalid desktop response"}})";
constexpr std::string_view kTooLarge =
    R"({"error":{"code":"protocol","message":"Desktop response too large"}})";
constexpr std::string_view kRejected =
    R"({"error":{"code":"protocol","message":"Desktop rejected the request"}})";
// Same message as kRejected but another code: this is for a second 401 without a usable error
// object, kRejected for other statuses that are not a success.
constexpr std::string_view kUnauthorized =
    R"({"error":{"code":"unauthorized","message":"Desktop rejected the request"}})";
// Takes the place of the host's own transport and protocol errors when the action is a write. The
// host cannot tell whether the desktop carried the write out, so the caller must look before
// trying again.
constexpr std::string_view kWriteUnknown =
    R"({"error":{"code":"write_unknown","message":"Operation acknowledgement unavailable; verify in Corvane before retrying"}})";
constexpr std::string_view kUnknownAction =
    R"({"error":{"code":"unknown_action","message":"Unknown native action"}})";
// Stands in for a reply that is too long to frame, whether its payload or its id makes it so.
constexpr std::string_view kNativeTooLarge =
    R"({"error":{"code":"protocol","message":"Native response too large"}})";

// Kept apart from frame() because the malformed cases need prefixes that do not match what follows
// them. The bytes are in the machine's order, which the host shares as a child on the same
// machine.
std::string length_prefix(std::uint32_t length) {
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

std::string frame(std::string_view json) {
    return length_prefix(static_cast<std::uint32_t>(json.size())).append(json);
}

// The messages stand back to back with nothing between them, so the host can tell them apart only
// by their length prefixes.
std::string frames(const std::vector<std::string>& jsons) {
    std::string bytes;
    for (const auto& json : jsons) bytes += frame(json);
    return bytes;
}

// Both arguments are raw JSON text, so a string id brings its own quotes: reply("7", X) gives
// {"id":7,"payload":X}, while an id of "s" must be passed with the quotes in it. Errors travel as
// the payload too.
std::string reply(std::string_view id, std::string_view payload) {
    return std::string(R"({"id":)").append(id).append(R"(,"payload":)").append(payload) + "}";
}

// A home folder holding the desktop program's data folder, as the host looks for it.
class HostHome {
public:
    // The folder has to exist before put() runs, as opening an output file does not create its
    // directory.
    HostHome() { fs::create_directories(data()); }
    const fs::path& home() const { return temp_.path(); }
    // One level below home(), which run_host passes as XDG_DATA_HOME; the host finds the two files
    // only if this folder name matches the one it looks for.
    fs::path data() const { return temp_.file("io.tervik.corvane"); }

    // Binary mode and truncation make the file hold exactly the given bytes, with no newline
    // added, which the cases about white space and file size depend on.
    void put(std::string_view name, std::string_view content) const {
        std::ofstream(data() / name, std::ios::binary | std::ios::trunc) << content;
    }
    void write_files(std::string_view token, std::uint16_t port) const {
        put("api_token", token);
        put("api_port", std::to_string(port));
    }

private:
    common::testing::TempDir temp_{"nmh"};
};

// One answer of the stand-in desktop.
struct Answer {
    enum class Kind {
        json,      // the status with the body as JSON (an empty body has no content type)
        hang_up,   // reads the request, then closes without answering
        cut_body,  // promises more body bytes than it sends, then closes
    };
    // Used by the json kind alone: a cut body is sent with status 200, and a hang-up sends no
    // status.
    unsigned status = 200;
    std::string body{};
    Kind kind = Kind::json;
    std::string location{};         // a redirect target, when set
    std::string rotate_token_to{};  // written to "api_token" before answering
};

struct Seen {
    std::string method;
    std::string target;
    std::string host;
    std::string authorization;
    std::string content_type;
    std::string body;
};

// The desktop program's local API as far as the host can tell: HTTP/1.1 on 127.0.0.1,
// one request per connection, answers taken in order from a script.
class StandInDesktop {
public:
    // The coroutine is spawned before the thread starts, as io_.run() returns at once when it has
    // no work. Starting the thread in the body means that the members declared after thread_, such
    // as the mutex and the queues, already exist when it first uses them.
    explicit StandInDesktop(fs::path data) : data_(std::move(data)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // serve() waits for connections without end, so run() returns only after stop(). The join must
    // follow before the members are destroyed, because the thread uses them, and because
    // destroying a joinable std::thread ends the program.
    ~StandInDesktop() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Replaces whatever is left of an earlier script. It has to be called before the host runs, or
    // the first request gets the "unscripted" answer.
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    // Returns a copy made under the lock, so a test can walk through it while the other thread is
    // still able to append.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Each connection is dealt with to its end before the next is accepted. That keeps the order
    // of seen_ and the order in which answers are taken the same as the order of the connections.
    asio::awaitable<void> serve() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            co_await answer(std::move(socket));
        }
    }

    // The socket is taken by value and so belongs to this coroutine: every return closes the
    // connection. Hanging up is therefore just a return without a write, and the cut body ends the
    // same way after its bytes are sent.
    asio::awaitable<void> answer(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read] =
            co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        // A connection that closes before sending a whole request is not recorded and uses up no
        // scripted answer.
        if (read_error) co_return;

        // Used when the script has run out. A request too many then shows twice in a test: as this
        // error in the reply and as an extra entry in seen().
        Answer next{.status = 500, .body = R"({"code":"internal","message":"unscripted"})"};
        {
            // The lock covers only the recording and the taking of the answer. The block ends
            // before the next co_await, so the mutex is not held while the coroutine is suspended.
            std::lock_guard lock(mutex_);
            seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::host]),
                             std::string(request[http::field::authorization]),
                             std::string(request[http::field::content_type]), request.body()});
            if (!answers_.empty()) {
                next = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        // The new token must be on disk before the 401 goes out, since the host may read the file
        // again as soon as it has the answer. The stream is a temporary, flushed and closed at the
        // end of this statement.
        if (!next.rotate_token_to.empty()) {
            std::ofstream(data_ / "api_token", std::ios::binary | std::ios::trunc)
                << next.rotate_token_to;
        }

        std::string raw;
        switch (next.kind) {
            case Answer::Kind::hang_up:
                co_return;
            case Answer::Kind::cut_body:
                // Written by hand because prepare_payload() would state the true length. With the
                // five bytes {"a": as the body the header promises 105, so the close that follows
                // leaves the host 100 bytes short.
                raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(next.body.size() + 100) + "\r\nConnection: close\r\n\r\n" +
                      next.body;
                break;
            case Answer::Kind::json: {
                // The 11 is Beast's way of writing HTTP version 1.1.
                http::response<http::string_body> response{static_cast<http::status>(next.status),
                                                           11};
                if (!next.body.empty()) response.set(http::field::content_type, "application/json");
                if (!next.location.empty()) response.set(http::field::location, next.location);
                response.keep_alive(false);
                response.body() = next.body;
                // Sets Content-Length from the body, so it has to come after the body is assigned.
                response.prepare_payload();
                auto [write_error, written] = co_await http::async_write(
                    socket, response, asio::as_tuple(asio::use_awaitable));
                (void)write_error;  // a host that went away is the test's finding, not ours
                co_return;
            }
        }
        auto [write_error, written] = co_await asio::async_write(
            socket, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        (void)write_error;  // as above
    }

    fs::path data_;
    asio::io_context io_;
    // Port 0 lets the system pick a free port, which port() then reports. The acceptor is already
    // listening once constructed, so a host that connects before serve() first runs waits in the
    // queue and is not refused.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread_;
    // Guards answers_ and seen_, which the test's thread and the thread running io_ both use.
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    asio::io_context io;
    // The system picks a free port, and the acceptor gives it up on return, so a connection to
    // that number finds no listener.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

struct HostRun {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or -1 when the host did not exit normally
};

// Runs the host with the given standard input and the data folder under home. Proxies in
// the environment point at nothing: the host must go straight to 127.0.0.1.
HostRun run_host(std::string_view input, const fs::path& home, bool close_output = false) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The inherited values are left out and set again below. With two entries of the same name
        // it would be up to the host's library which one counts.
        if (text.starts_with("XDG_DATA_HOME=") || text.starts_with("HOME=") ||
            text.starts_with("http_proxy=") || text.starts_with("ALL_PROXY=")) {
            continue;
        }
        env.emplace_back(text);
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    env.push_back("HOME=" + home.string());
    env.push_back("http_proxy=http://127.0.0.1:9");
    env.push_back("ALL_PROXY=http://127.0.0.1:9");
    // Holds pointers into the strings of env, so it may be filled only after the last push_back:
    // growing env moves its strings. execve needs the closing null to find the end.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char binary[] = CORVANE_NMH_BINARY;
    char* argv[] = {binary, nullptr};

    int in[2], out[2], err[2];
    // Close-on-exec rids the host of the original pipe descriptors, while the copies made by dup2
    // do not carry the flag and stay open as streams 0 to 2. If the host kept in[1], it would hold
    // its own input open and never see the end of it.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    // If execve fails the child leaves with 127, which expect_clean_end reports as a wrong status.
    // _exit is used so that the parent's exit handlers and buffered output are not run a second
    // time.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(binary, argv, envp.data());
        ::_exit(127);
    }
    // If the parent kept out[1] or err[1] open, reading those streams would never come to an end
    // and the loop below would not finish.
    for (const int fd : {in[0], out[1], err[1]}) (void)::close(fd);  // the child's ends
    // This happens before any input is written, so the host cannot have replied yet, and its first
    // reply already meets a closed pipe.
    if (close_output) {
        (void)::close(out[0]);  // the browser stops reading at once
        out[0] = -1;
    }

    HostRun run;
    std::string_view left = input;
    // Non-blocking, because poll only promises room for some bytes. A blocking write of a message
    // of a megabyte could wait for the host while the host waits for someone to read its replies.
    int to_host = in[1];
    (void)::fcntl(to_host, F_SETFL, O_NONBLOCK);  // a failure shows as a stuck test
    if (left.empty()) {
        (void)::close(to_host);
        to_host = -1;
    }
    int from_host = out[0];
    int errors = err[0];
    // All three streams are served in one loop until each has been closed and set to -1. Writing
    // all the input first and reading afterwards could leave both processes stuck on full pipes.
    while (to_host >= 0 || from_host >= 0 || errors >= 0) {
        // poll skips entries with a negative descriptor and sets their revents to 0, so a closed
        // stream can keep its slot and the indexes 0, 1 and 2 stay fixed.
        pollfd fds[3] = {{to_host, POLLOUT, 0}, {from_host, POLLIN, 0}, {errors, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            // A signal that interrupts poll is no failure; the loop simply asks again.
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        if (to_host >= 0 && fds[0].revents != 0) {
            const ssize_t put = ::write(to_host, left.data(), left.size());
            if (put > 0) left.remove_prefix(static_cast<std::size_t>(put));
            if (put < 0 && errno != EAGAIN) left = {};  // the host has stopped reading
            // Closing the pipe after the last byte is what tells the host that no more messages
            // will come; without it the host would go on waiting for a next frame.
            if (left.empty()) {
                (void)::close(to_host);
                to_host = -1;
            }
        }
        // Pointers are used so that the body can append to the right string of run and set the
        // right descriptor to -1.
        for (auto [fd, text, index] :
             {std::tuple{&from_host, &run.out, 1}, std::tuple{&errors, &run.err, 2}}) {
            // Any event counts, not just POLLIN: when the host has gone, poll may report only a
            // hang-up, and it is the read returning 0 that closes the stream here.
            if (*fd < 0 || fds[index].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(*fd, chunk, sizeof chunk);
            if (got > 0) {
                text->append(chunk, static_cast<std::size_t>(got));
            } else {
                (void)::close(*fd);
                *fd = -1;
            }
        }
    }
    int status = 0;
    // Both outputs have reached their end by now, so the host is not held up by a full pipe. The
    // wait collects its status and leaves no zombie behind.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A host killed by a signal has no exit status and gives -1, which no test accepts as a clean
    // end.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Splits the host's output into the replies it framed; a torn frame is a failure.
std::vector<std::string> replies_in(std::string_view out) {
    std::vector<std::string> replies;
    while (!out.empty()) {
        // The length is copied out with memcpy because a prefix may stand at any offset in the
        // output, not just an aligned one.
        std::uint32_t length = 0;
        if (out.size() < sizeof length) {
            ADD_FAILURE() << "torn length prefix";
            break;
        }
        std::memcpy(&length, out.data(), sizeof length);
        out.remove_prefix(sizeof length);
        // The prefix is already removed, so the size left is compared with the body alone: after a
        // prefix of 8 at least 8 bytes must remain.
        if (out.size() < length) {
            ADD_FAILURE() << "torn reply";
            break;
        }
        replies.emplace_back(out.substr(0, length));
        out.remove_prefix(length);
    }
    return replies;
}

// Uses EXPECT, not ASSERT, so the caller goes on to compare the output even when the status or
// standard error is wrong.
void expect_clean_end(const HostRun& run) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// Sends all the messages to a single host process, with each route's index as its id, so a reply
// or request out of order shows up as a wrong number.
TEST(Host, RelaysEveryActionToItsRoute) {
    const struct {
        std::string action;
        std::string method;
        std::string target;
    } routes[] = {
        {"status", "GET", "/api/status"},
        {"lock", "POST", "/api/lock"},
        {"fill", "POST", "/api/fill"},
        {"totp", "POST", "/api/totp"},
        {"save", "POST", "/api/save"},
        {"match", "POST", "/api/match"},
        {"search", "POST", "/api/search"},
        {"clipboard_copy", "POST", "/api/clipboard"},
        {"get_items_by_ids", "POST", "/api/items-by-ids"},
        {"credential_candidate_put", "POST", "/api/candidates/put"},
        {"credential_candidate_list", "POST", "/api/candidates/list"},
        {"credential_candidate_commit", "POST", "/api/candidates/commit"},
        {"credential_candidate_delete", "POST", "/api/candidates/delete"},
    };
    HostHome folder;
    StandInDesktop desktop(folder.data());
    folder.write_files(kToken, desktop.port());

    std::vector<std::string> messages;
    std::vector<Answer> answers;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(routes); ++i) {
        const std::string n = std::to_string(i);
        // Each "data" is sent as written compactly; the last one is absent and goes as null.
        const std::string data = i + 1 < std::size(routes) ? R"(,"data":{ "n" : )" + n + " }" : "";
        // For i = 1 the message is {"id":1,"action":"lock","data":{ "n" : 1 }}, and the desktop
        // must receive the body {"n":1}.
        messages.push_back(R"({"id":)" + n + R"(,"action":")" + routes[i].action + '"' + data +
                           "}");
        // The answer has a space after its colon and the expected reply has none: the host parses
        // the answer and writes it out anew.
        answers.push_back({.body = R"({"answer": )" + n + "}"});
        expected.push_back(reply(n, R"({"answer":)" + n + "}"));
    }
    desktop.script(answers);

    const HostRun run = run_host(frames(messages), folder.home());
    expect_clean_end(run);
    EXPECT_EQ(replies_in(run.out), expected);
    EXPECT_EQ(run.out, frames(expected));

    const auto seen = desktop.seen();
    // An assertion that stops the test, since the loop below uses the same index for seen and
    // routes.
    ASSERT_EQ(seen.size(), std::size(routes));
    const std::string host = "127.0.0.1:" + std::to_string(desktop.port());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(routes[i].action);
        EXPECT_EQ(seen[i].method, routes[i].method);
        EXPECT_EQ(seen[i].target, routes[i].target);
        EXPECT_EQ(seen[i].host, host);
        EXPECT_EQ(seen[i].authorization, "Bearer " + std::string(kToken));
        // The "status" message does carry data, {"n":0}, so its empty body and content type show
        // that the host leaves data out of a GET.
        const bool get = routes[i].method == "GET";
        EXPECT_EQ(seen[i].content_type, get ? "" : "application/json");
        const std::string body =
            i + 1 < seen.size() ? R"({"n":)" + std::to_string(i) + "}" : "null";
        EXPECT_EQ(seen[i].body, get ? "" : body);
    }
}

// One host run: the messages go in together, and one reply is expected for each. Answers need not
// match messages one to one, as a retry uses up a further answer and an unknown action uses none.
struct ExchangeCase {
    std::string name;
    std::vector<std::string> messages{};
    std::vector<Answer> answers{};
    std::vector<std::string> replies{};
    // The token of each request the desktop received, in order.
    std::vector<std::string_view> tokens{};
    bool no_listener = false;
};

// Each case gets its own folder, desktop and host process, so a rotated token or an unused answer
// cannot carry over into the next case.
void run_exchange_cases(const std::vector<ExchangeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHome folder;
        StandInDesktop desktop(folder.data());
        folder.write_files(kToken, c.no_listener ? closed_port() : desktop.port());
        desktop.script(c.answers);

        const HostRun run = run_host(frames(c.messages), folder.home());
        expect_clean_end(run);
        const auto got = replies_in(run.out);
        // Stops the case when the counts differ, because the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.replies.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Big replies are compared by size first, so that a failure stays readable.
            ASSERT_EQ(got[i].size(), c.replies[i].size()) << "reply " << i;
            EXPECT_TRUE(got[i] == c.replies[i]) << "reply " << i << ": " << got[i].substr(0, 300);
        }
        EXPECT_EQ(run.out, frames(c.replies));

        // Comparing the whole list checks two things at once: how many attempts the host made and
        // which token each one carried.
        std::vector<std::string> tokens;
        for (const auto& request : desktop.seen()) tokens.push_back(request.authorization);
        std::vector<std::string> expected_tokens;
        for (const auto token : c.tokens) expected_tokens.push_back("Bearer " + std::string(token));
        EXPECT_EQ(tokens, expected_tokens);
    }
}

// Its id of 7 is why the expected replies to it are built with reply("7", ...).
const std::string kStatus = R"({"id":7,"action":"status"})";

// The rules these cases pin down: a read is tried a second time when the connection fails or the
// answer is cut short, a write is not. After a 401 either kind is tried once more with the token
// file read again. Any other complete answer is final, whatever its status.
TEST(Host, AnswersAndRetriesAsTheDesktopAnswers) {
    const Answer status{.body = std::string(kStatusAnswer)};
    const Answer empty_429{.status = 429};
    // Three of these are scripted for one status and one save: two attempts for the read and a
    // single one for the write.
    const Answer hang_up{.kind = Answer::Kind::hang_up};
    // An error body passes through when it has both a code and a message as strings.
    // {"code":"internal"} lacks the message and {"code":1,"message":"x"} has a number as its code,
    // so both end as the host's own refusal.
    const std::string ipc_internal = R"({"code":"internal","message":"database is gone"})";
    const std::string ipc_unauthorized = R"({"code":"unauthorized","message":"Invalid IPC token"})";
    const std::string ipc_conflict =
        R"({"code":"sync_conflict","message":"Login changed; reload before updating"})";
    const std::string ipc_write_unknown =
        R"({"code":"write_unknown","message":"Login already exists; verify it in Corvane"})";
    // Only the host's own transport and protocol errors turn into "write_unknown".
    const std::string ipc_protocol = R"({"code":"protocol","message":"the desktop's own"})";
    // The three writes used here. Their ids are strings, so the replies also show that an id comes
    // back with its JSON type.
    const std::string save = R"({"id":"s","action":"save","data":{"item_id":null}})";
    const std::string clipboard = R"({"id":"c","action":"clipboard_copy","data":{}})";
    const std::string commit = R"({"id":"m","action":"credential_candidate_commit","data":{}})";

    // The answer of 129 nested arrays is well-formed JSON and is refused only for its depth.
    run_exchange_cases({
        {.name = "status with an id",
         .messages = {kStatus},
         .answers = {status},
         .replies = {reply("7", kStatusPayload)},
         .tokens = {kToken}},
        {.name = "a message without an id gets a null id",
         .messages = {R"({"action":"status"})"},
         .answers = {status},
         .replies = {reply("null", kStatusPayload)},
         .tokens = {kToken}},
        {.name = "unknown actions are answered and the host keeps running",
         .messages = {R"({"id":1,"action":"unlock"})", R"({"id":2,"action":5})",
                      R"({"id":3,"data":{}})", R"({"id":4,"action":"Status"})", R"([1,2])",
                      R"({"id":{"tab":[1,"x"]},"action":null})", kStatus},
         .answers = {status},
         .replies = {reply("1", kUnknownAction), reply("2", kUnknownAction),
                     reply("3", kUnknownAction), reply("4", kUnknownAction),
                     reply("null", kUnknownAction), reply(R"({"tab":[1,"x"]})", kUnknownAction),
                     reply("7", kStatusPayload)},
         .tokens = {kToken}},
        {.name = "no listener: status after two attempts, save after one",
         .messages = {kStatus, save},
         .replies = {reply("7", kUnavailable), reply(R"("s")", kWriteUnknown)},
         .no_listener = true},
        {.name = "a desktop that hangs up: status tried twice, save once",
         .messages = {kStatus, save},
         .answers = {hang_up, hang_up, hang_up},
         .replies = {reply("7", kUnavailable), reply(R"("s")", kWriteUnknown)},
         .tokens = {kToken, kToken, kToken}},
        {.name = "a rotated token is read again after a 401",
         .messages = {kStatus},
         .answers =
             {{.status = 401, .body = ipc_unauthorized, .rotate_token_to = std::string(kNewToken)},
              status},
         .replies = {reply("7", kStatusPayload)},
         .tokens = {kToken, kNewToken}},
        {.name = "a write is retried after a 401 too",
         .messages = {save},
         .answers =
             {{.status = 401, .body = ipc_unauthorized, .rotate_token_to = std::string(kNewToken)},
              {.body = R"({"saved":true})"}},
         .replies = {reply(R"("s")", R"({"saved":true})")},
         .tokens = {kToken, kNewToken}},
        {.name = "two 401s: the desktop's own error passes, for a write too",
         .messages = {kStatus, save},
         .answers = {{.status = 401, .body = ipc_unauthorized},
                     {.status = 401, .body = ipc_unauthorized},
                     {.status = 401, .body = ipc_unauthorized},
                     {.status = 401, .body = ipc_unauthorized}},
         .replies = {reply("7", R"({"error":)" + ipc_unauthorized + "}"),
                     reply(R"("s")", R"({"error":)" + ipc_unauthorized + "}")},
         .tokens = {kToken, kToken, kToken, kToken}},
        {.name = "two 401s without an error object",
         .messages = {kStatus},
         .answers = {{.status = 401, .body = R"({"denied":true})"},
                     {.status = 401, .body = R"("no")"}},
         .replies = {reply("7", kUnauthorized)},
         .tokens = {kToken, kToken}},
        {.name = "the empty 429 is not JSON and not retried; for a write it is unknown",
         .messages = {kStatus, clipboard, commit},
         .answers = {empty_429, empty_429, empty_429},
         .replies = {reply("7", kInvalid), reply(R"("c")", kWriteUnknown),
                     reply(R"("m")", kWriteUnknown)},
         .tokens = {kToken, kToken, kToken}},
        {.name = "a 500 with the desktop's error object passes as sent",
         .messages = {kStatus, save},
         .answers = {{.status = 500, .body = ipc_internal}, {.status = 500, .body = ipc_internal}},
         .replies = {reply("7", R"({"error":)" + ipc_internal + "}"),
                     reply(R"("s")", R"({"error":)" + ipc_internal + "}")},
         .tokens = {kToken, kToken}},
        {.name = "a write's errors from the desktop are left as it sent them",
         .messages = {save, save, save},
         .answers = {{.status = 409, .body = ipc_conflict},
                     {.status = 409, .body = ipc_write_unknown},
                     {.status = 500, .body = ipc_protocol}},
         .replies = {reply(R"("s")", R"({"error":)" + ipc_conflict + "}"),
                     reply(R"("s")", R"({"error":)" + ipc_write_unknown + "}"),
                     reply(R"("s")", R"({"error":)" + ipc_protocol + "}")},
         .tokens = {kToken, kToken, kToken}},
        {.name = "an error status without an error object is a refusal",
         .messages = {kStatus, kStatus, save},
         .answers = {{.status = 500, .body = R"({"code":"internal"})"},
                     {.status = 404, .body = R"({"code":1,"message":"x"})"},
                     {.status = 403, .body = R"([])"}},
         .replies = {reply("7", kRejected), reply("7", kRejected), reply(R"("s")", kWriteUnknown)},
         .tokens = {kToken, kToken, kToken}},
        {.name = "a redirect is not followed",
         .messages = {kStatus},
         .answers = {{.status = 302, .body = R"({"moved":true})", .location = "/api/lock"}},
         .replies = {reply("7", kRejected)},
         .tokens = {kToken}},
        {.name = "success answers that are not JSON the host can write back",
         .messages = {kStatus, kStatus, kStatus},
         .answers = {{.body = "not json"},
                     {.status = 204},
                     {.body = std::string(129, '[') + std::string(129, ']')}},
         .replies = {reply("7", kInvalid), reply("7", kInvalid), reply("7", kInvalid)},
         .tokens = {kToken, kToken, kToken}},
        {.name = "a body cut short: retried for a read, unknown for a write",
         .messages = {kStatus, save},
         .answers = {{.body = R"({"a":)", .kind = Answer::Kind::cut_body},
                     {.body = R"({"a":)", .kind = Answer::Kind::cut_body},
                     {.body = R"({"a":)", .kind = Answer::Kind::cut_body}},
         .replies = {reply("7", kInterrupted), reply(R"("s")", kWriteUnknown)},
         .tokens = {kToken, kToken, kToken}},
    });
}

TEST(Host, BoundsAnswersAndReplies) {
    // The two quotes count towards the size: kMaxAnswer - 2 letters make exactly kMaxAnswer bytes,
    // and one letter more passes the limit by one.
    const std::string longest = '"' + std::string(kMaxAnswer - 2, 'a') + '"';
    const std::string one_more = '"' + std::string(kMaxAnswer - 1, 'a') + '"';
    // "1e5" is written back as "100000.0": an answer within its limit, a reply beyond its own.
    std::string growing = "[1e5";
    while (growing.size() + 5 <= kMaxAnswer) growing += ",1e5";
    // The 5 in the loop is four bytes for ",1e5" and one for this bracket. It stops with 261'887
    // numbers, 1'047'549 bytes in all, just within the limit; written back at eight bytes a number
    // plus commas they take 2'356'984.
    growing += "]";
    // A message of exactly the frame limit whose id alone is too long to echo.
    const std::string long_id = '"' + std::string(1'048'576 - 22, 'i') + '"';
    // The 22 is everything in the message but the letters of the id: 6 bytes before the id, its 2
    // quotes and 14 bytes after it. The message can be read, but a reply that repeats the id
    // cannot be framed.
    ASSERT_EQ((R"({"id":)" + long_id + R"(,"action":"x"})").size(), 1'048'576U);

    run_exchange_cases({
        {.name = "an answer of exactly the limit is accepted",
         .messages = {R"({"action":"status"})"},
         .answers = {{.body = longest}},
         .replies = {reply("null", longest)},
         .tokens = {kToken}},
        {.name = "one byte more is too large, and not retried; for a write it is unknown",
         .messages = {R"({"action":"status"})", R"({"action":"save","data":{}})"},
         .answers = {{.body = one_more}, {.status = 500, .body = one_more}},
         .replies = {reply("null", kTooLarge), reply("null", kWriteUnknown)},
         .tokens = {kToken, kToken}},
        {.name = "a reply that would not fit a frame",
         .messages = {R"({"id":9,"action":"search","data":{"query":""}})"},
         .answers = {{.body = growing}},
         .replies = {reply("9", kNativeTooLarge)},
         .tokens = {kToken}},
        {.name = "an id too long to echo is dropped from the error",
         .messages = {R"({"id":)" + long_id + R"(,"action":"x"})"},
         .replies = {reply("null", kNativeTooLarge)}},
    });
}

TEST(Host, UsesThePortAndTokenFilesOnlyInTheirValidForms) {
    // The oversized file holds a valid port followed by 5000 spaces. Trimming would leave a good
    // number, so the case shows that the size of the file counts as well as its content.
    const struct {
        std::string name;
        std::optional<std::string> token;  // none: no "api_token" file
        std::optional<std::string> port;   // none: no "api_port"; "{}" stands for the port
        std::string_view sent_token;       // empty: nothing may reach the desktop
    } cases[] = {
        {"white space around both is trimmed", "  " + std::string(kToken) + "\n", " {} \r\n",
         kToken},
        {"a leading plus sign", std::string(kToken), "+{}", kToken},
        {"no token file", std::nullopt, "{}", ""},
        {"an empty token", " \n\t", "{}", ""},
        {"a token that cannot be a header value", std::string("ab\r\nX-Other: 1"), "{}", ""},
        {"no port file", std::string(kToken), std::nullopt, ""},
        {"port 0", std::string(kToken), "0", ""},
        {"port 65536", std::string(kToken), "65536", ""},
        {"a port with a sign only", std::string(kToken), "+", ""},
        {"a negative port", std::string(kToken), "-{}", ""},
        {"a port with text after it", std::string(kToken), "{}x", ""},
        {"an oversized port file", std::string(kToken), "{}" + std::string(5000, ' '), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHome folder;
        StandInDesktop desktop(folder.data());
        // Scripted for the refused forms too, so a request that should not have been sent would
        // get a good status and fail the comparison.
        desktop.script({{.body = std::string(kStatusAnswer)}});
        if (c.token) folder.put("api_token", *c.token);
        if (c.port) {
            std::string text = *c.port;
            // Puts the real port in place of the mark: "+{}" becomes something like "+40123".
            // Texts without the mark, such as "0" or "65536", are written as they are.
            if (const auto at = text.find("{}"); at != std::string::npos) {
                text.replace(at, 2, std::to_string(desktop.port()));
            }
            folder.put("api_port", text);
        }

        const HostRun run = run_host(frame(kStatus), folder.home());
        expect_clean_end(run);
        const auto seen = desktop.seen();
        // A bad file looks to the browser just like a desktop that is not running, and the empty
        // list shows that the fault was found before any request was sent.
        if (c.sent_token.empty()) {
            EXPECT_EQ(run.out, frame(reply("7", kUnavailable)));
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(run.out, frame(reply("7", kStatusPayload)));
            ASSERT_EQ(seen.size(), 1U);
            EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(c.sent_token));
        }
    }
}

// Bad input of any of these kinds ends the host with status 0 and no error reply, even where the
// length was right and the next frame could have been found.
TEST(Host, EndsWithoutReplyOnMalformedInput) {
    const std::string first = frame(kStatus);
    // The short body has 18 of its promised 40 bytes, and the short prefix two of four. In the
    // nesting case the 128 arrays lie inside the message's own object, which makes the depth 129.
    const struct {
        std::string name;
        std::string bad;
        // When false, a valid status message follows the bad bytes; a host that skipped the bad
        // one and went on would answer it.
        bool input_ends = false;  // the bad bytes end the input
    } cases[] = {
        {"a length of 0", length_prefix(0)},
        {"a length over the limit", length_prefix(1'048'577) + std::string(64, ' ')},
        {"a body cut short", length_prefix(40) + R"({"action":"status")", true},
        {"a length prefix cut short", std::string("\x10\x00", 2), true},
        {"a body that is not JSON", frame(R"({"action":"status",})")},
        {"two JSON values", frame(R"({"action":"status"} {})")},
        {"invalid UTF-8", frame("{\"action\":\"status\",\"id\":\"\xff\"}")},
        {"a lone surrogate", frame(R"({"action":"status","id":"\ud800"})")},
        {"a number out of range", frame(R"({"action":"status","id":1e400})")},
        {"nesting deeper than 128", frame(R"({"action":"status","data":)" + std::string(128, '[') +
                                          std::string(128, ']') + "}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHome folder;
        StandInDesktop desktop(folder.data());
        folder.write_files(kToken, desktop.port());
        // Two answers are ready although one is expected, so that a host reading on would produce
        // a second good reply and be caught by both checks below.
        desktop.script(
            {{.body = std::string(kStatusAnswer)}, {.body = std::string(kStatusAnswer)}});

        // Only the message before the bad one is answered; the one after it is never read.
        const HostRun run =
            run_host(first + c.bad + (c.input_ends ? "" : frame(kStatus)), folder.home());
        expect_clean_end(run);
        EXPECT_EQ(run.out, frame(reply("7", kStatusPayload)));
        EXPECT_EQ(desktop.seen().size(), 1U);
    }
}

TEST(Host, EndsNormallyWhenTheBrowserStopsReading) {
    // Two messages are sent, so the host has a second one waiting when its first reply cannot be
    // written; it must still end with status 0.
    HostHome folder;
    // No desktop needed: the reply to an unknown action is what fails to be written.
    const HostRun run = run_host(frame(R"({"action":"x"})") + frame(R"({"action":"y"})"),
                                 folder.home(), /*close_output=*/true);
    expect_clean_end(run);
}

// A listener of another user on the port named by "api_port": the host connects, finds
// the socket is not its user's, and sends nothing at all, not even a request line.
TEST(Host, SendsNothingToAListenerOfAnotherUser) {
    // Only a privileged process may change to another user's id, and the child has to do that
    // before it opens its socket.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    constexpr uid_t kNobody = 65534;
    // The ready pipe carries the port and later the counts from the child to the test; the go pipe
    // carries back one byte that says the host has finished.
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls: another user's listener that reports, once told to,
        // how many connections it got and how many bytes they carried.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        // The socket is made after the change of user, because it takes its owner from the process
        // that creates it. The group was changed first: once the user id is given up, the right to
        // change the group is gone.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads
        // back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(3);
        }
        const std::uint16_t port = ntohs(address.sin_port);
        // Sent only after listen has succeeded, so the host cannot connect too early.
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
        char signal_byte;
        // Nothing is accepted while the host runs. The kernel completes the connections by itself
        // and keeps them in the queue, which has room for 16, along with any bytes sent on them.
        if (::read(go[0], &signal_byte, 1) != 1) ::_exit(5);
        std::uint32_t counts[2] = {0, 0};  // connections, bytes
        // With the host gone, an empty queue must end the loop below; a blocking accept would wait
        // for a connection that never comes.
        if (::fcntl(listener, F_SETFL, O_NONBLOCK) != 0) ::_exit(6);
        int connection;
        // The accepted sockets are non-blocking as well, so the inner read cannot hang on a
        // connection that has no data.
        while ((connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            ++counts[0];
            char chunk[4096];
            ssize_t got;
            while ((got = ::read(connection, chunk, sizeof chunk)) > 0) {
                counts[1] += static_cast<std::uint32_t>(got);
            }
            (void)::close(connection);  // only counted
        }
        if (::write(ready[1], counts, sizeof counts) != sizeof counts) ::_exit(7);
        ::_exit(0);
    }
    (void)::close(ready[1]);  // the child's end
    (void)::close(go[0]);     // likewise
    std::uint16_t port = 0;
    // Waits until the child is listening. If the child fails first, its end of the pipe closes and
    // the read returns 0, so the test fails here and does not hang; that is why the parent closed
    // its own copy of ready[1].
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    HostHome folder;
    folder.write_files(kToken, port);
    // One read and one write, the write with a password in it, so both kinds of action are shown
    // to stop before sending.
    const HostRun run = run_host(
        frame(kStatus) + frame(R"({"id":"s","action":"save","data":{"password":"hunter2"}})"),
        folder.home());
    expect_clean_end(run);
    // To the browser this is the same as having no desktop: unavailable for the read, unknown
    // outcome for the write.
    EXPECT_EQ(run.out, frame(reply("7", kUnavailable)) + frame(reply(R"("s")", kWriteUnknown)));

    // The host has exited: whatever it sent is already in the listener's buffers.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    std::uint32_t counts[2] = {0, 0};
    ASSERT_EQ(::read(ready[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The count proves that the host really reached the listener. Without it, zero bytes could
    // just mean that it never connected.
    EXPECT_EQ(counts[0], 3U) << "the host connected: status twice, save once";
    EXPECT_EQ(counts[1], 0U) << "and sent nothing";
    (void)::close(ready[0]);  // test cleanup
    (void)::close(go[1]);     // likewise
}

}  // namespace host_test
}  // namespace
}  // namespace corvane::nmh
