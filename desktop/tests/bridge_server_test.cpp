// The local API against the real server on 127.0.0.1: the guards in their order, the
// bearer token and its rotation, the status and lock routes, malformed and slow clients,
// and the start-up failures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/bridge/extension_bridge.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/bridge/http_server.hpp"
#include "desktop/testing/bridge_support.hpp"

namespace corvane::desktop {
namespace {
namespace bridge_server_test {

using testing::BridgeServerTest;
using testing::http_exchange;
using testing::http_request;
using testing::RawHttpClient;
using testing::read_file;

constexpr std::string_view kStatusCapabilities =
    R"(["credential_update","session_binding","idempotent_save","vault_lock",)"
    R"("clipboard_copy","credential_candidates","items_by_ids"])";

bool is_token(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// What a writer would have left behind in `dir`.
std::vector<std::string> temporaries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
}

common::json::Value json_of(const testing::HttpAnswer& answer) {
    auto value = common::json::parse(answer.body);
    EXPECT_TRUE(value) << answer.body;
    return value ? *value : common::json::Value();
}

class BridgeServer : public BridgeServerTest {};

TEST_F(BridgeServer, StartUpWritesPrivateFilesAndStatusAnswersWithTheSession) {
    common::LogCapture logs;
    start_server();
    const std::string token_text = token();
    EXPECT_TRUE(is_token(token_text)) << token_text;
    EXPECT_EQ(testing::mode_of(dir_ / "api_token"), 0600u);
    EXPECT_EQ(testing::mode_of(dir_ / "api_port"), 0600u);
    EXPECT_EQ(read_file(dir_ / "api_port"), std::to_string(port_));
    EXPECT_TRUE(logs.contains(common::LogLevel::Info,
                              "IPC server listening on 127.0.0.1:" + std::to_string(port_)));
    EXPECT_FALSE(logs.contains_substring(token_text));

    const auto answer = get_status();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->content_type, "application/json");
    const std::string session_id =
        running_->state->instance_id + ":" + std::to_string(state_->session()->generation());
    EXPECT_EQ(answer->body, R"({"unlocked":true,"version":"0.1.0","capabilities":)" +
                                std::string(kStatusCapabilities) + R"(,"session_id":")" +
                                session_id + R"("})");
    EXPECT_EQ(running_->state->instance_id.size(), 36u);
    EXPECT_EQ(state_->extension_last_seen()->load(), 1'700'000'000u);

    // The same session id until the vault locks; then the generation moves on.
    EXPECT_EQ(get_status()->body, answer->body);
    state_->session()->lock();
    const auto locked = json_of(*get_status());
    EXPECT_EQ(locked.at("unlocked"), false);
    EXPECT_EQ(locked.at("session_id"),
              running_->state->instance_id + ":" + std::to_string(state_->session()->generation()));
    EXPECT_NE(locked.at("session_id"), session_id);
}

TEST_F(BridgeServer, HostAndOriginAreCheckedBeforeTheToken) {
    start_server();
    struct Case {
        std::string host;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost:1", true},      {"127.0.0.1:65535", true},
        {"localhost:00080", true},  {"localhost:0", false},
        {"localhost:65536", false}, {"localhost", false},
        {"localhost:", false},      {"localhost:+80", false},
        {"127.0.0.2:80", false},    {"[::1]:80", false},
        {"LOCALHOST:80", false},    {"evil.test:80", false},
        {"127.0.0.1:8a", false},    {"127.0.0.1:99999999999999999999", false},
    };
    for (const auto& c : cases) {
        auto request = http_request("GET", "/api/status",
                                    {{"Host", c.host}, {"Authorization", "Bearer " + token()}});
        const auto answer = http_exchange(port_, request);
        ASSERT_TRUE(answer) << c.host;
        EXPECT_EQ(answer->status, c.allowed ? 200u : 403u) << c.host;
        if (!c.allowed) {
            EXPECT_EQ(answer->body, "") << c.host;
        }
    }
    // No Host at all (HTTP/1.0 allows it) is not local either.
    const auto no_host = http_exchange(
        port_, "GET /api/status HTTP/1.0\r\nAuthorization: Bearer " + token() + "\r\n\r\n");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->status, 403u);

    // A browser page's request, even with a valid token and Host; and any preflight.
    auto with_origin = headers();
    with_origin.emplace_back("Origin", "");
    const auto origin = http_exchange(port_, http_request("GET", "/api/status", with_origin));
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->status, 403u);
    EXPECT_EQ(origin->body, "");
    const auto options = http_exchange(port_, http_request("OPTIONS", "/api/status", headers()));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 403u);
}

TEST_F(BridgeServer, MethodsPathsAndTokens) {
    start_server();
    struct Case {
        std::string method;
        std::string path;
        std::string bearer;  // empty: the current token
        unsigned status;
    };
    const std::string good = "Bearer " + token();
    const Case cases[] = {
        {"GET", "/api/status", good, 200},
        {"GET", "/api/status?x=1", good, 200},
        {"GET", "/api/%73tatus", good, 200},
        {"GET", "/api/status", "Bearer " + std::string(64, '0'), 401},
        {"GET", "/api/status", "bearer " + token(), 401},
        {"GET", "/api/status", "Bearer  " + token(), 401},
        {"GET", "/api/status", good + " x", 401},
        {"GET", "/api/status", token(), 401},
        {"GET", "/api/status", good.substr(0, good.size() - 1), 401},
        {"GET", "/api/status", "Bearer " + token() + "0", 401},
        {"GET", "/api/lock", good, 405},
        {"POST", "/api/status", good, 405},
        {"GET", "/api/other", good, 404},
        {"POST", "/api/other", "Bearer nothing", 404},
    };
    for (const auto& c : cases) {
        const auto answer =
            http_exchange(port_, http_request(c.method, c.path,
                                              {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                               {"Authorization", c.bearer}}));
        ASSERT_TRUE(answer) << c.method << " " << c.path;
        EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path << " " << c.bearer;
        if (c.status == 401) {
            EXPECT_EQ(answer->body, R"({"code":"unauthorized","message":"Invalid IPC token"})");
            EXPECT_EQ(answer->content_type, "application/json");
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(answer->body, "");
        }
    }
    // No Authorization header at all.
    const auto missing = http_exchange(
        port_,
        http_request("GET", "/api/status", {{"Host", "127.0.0.1:" + std::to_string(port_)}}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 401u);
    // A path that does not decode is refused by the server itself.
    const auto bad_escape = http_exchange(port_, http_request("GET", "/api/%zz", headers()));
    ASSERT_TRUE(bad_escape);
    EXPECT_EQ(bad_escape->status, 400u);
}

TEST_F(BridgeServer, TheUpdateGateLeavesStatusAndLockOpen) {
    start_server();
    auto post = [this](std::string_view path, std::string bearer = {}) {
        return http_exchange(port_, http_request("POST", path, headers(std::move(bearer)), "{}"));
    };
    gate().set_blocked(true);
    EXPECT_EQ(get_status()->status, 200u);
    for (std::string_view path : {"/api/search", "/api/save", "/api/other", "/api/%73earch"}) {
        const auto answer = post(path, "Bearer wrong");
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 403u) << path;
        EXPECT_EQ(answer->body,
                  R"({"code":"update_required","message":"Security update restricts vault )"
                  R"(access; update and restart Corvane"})")
            << path;
    }
    const auto locked = post("/api/lock");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 200u);
    EXPECT_EQ(locked->body, R"({"unlocked":false})");

    // Read-only mode: the read routes pass the gate (and find the vault locked above).
    gate().set_blocked(false);
    gate().set_read_only(true);
    auto read = [this](std::string_view path) {
        auto json = headers();
        json.emplace_back("Content-Type", "application/json");
        return http_exchange(port_, http_request("POST", path, json, "{}"))->status;
    };
    EXPECT_EQ(read("/api/search"), 423u);
    EXPECT_EQ(read("/api/items-by-ids"), 422u);  // past the gate, refused by its body
    EXPECT_EQ(post("/api/save")->status, 403u);
    EXPECT_EQ(post("/api/candidates/put")->status, 403u);
}

TEST_F(BridgeServer, LockRunsTheLockSequenceOnlyWithTheToken) {
    start_server();
    const auto refused =
        http_exchange(port_, http_request("POST", "/api/lock", headers("Bearer wrong"), "{}"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_TRUE(log_.entries().empty());

    // Any body is ignored, JSON or not.
    const auto locked =
        http_exchange(port_, http_request("POST", "/api/lock", headers(), "not json at all"));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 200u);
    EXPECT_EQ(locked->body, R"({"unlocked":false})");
    EXPECT_FALSE(state_->session()->is_unlocked());
    EXPECT_EQ(log_.entries().back(), "emit auto-lock null");
    EXPECT_EQ(json_of(*get_status()).at("unlocked"), false);

    // Locking a locked vault runs the sequence again.
    log_.clear();
    EXPECT_EQ(http_exchange(port_, http_request("POST", "/api/lock", headers()))->body,
              R"({"unlocked":false})");
    EXPECT_EQ(log_.entries().back(), "emit auto-lock null");
}

TEST_F(BridgeServer, RateLimitIsExactUnderConcurrencyAndKeysOnTheDecodedPath) {
    start_server();
    // 40 at once at a route allowing 10: exactly 10 pass the limiter (and, sent without a
    // JSON content type, get 415); the rest get an empty 429, wrong token or not, whatever
    // spelling of the path.
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < 40; ++i) {
        const std::string path = i % 2 == 0 ? "/api/save" : "/api/%73ave";
        answers.push_back(std::async(std::launch::async, [this, path] {
            const auto answer =
                http_exchange(port_, http_request("POST", path, headers("Bearer wrong"), "{}"));
            return answer ? answer->status : 0u;
        }));
    }
    std::multiset<unsigned> statuses;
    for (auto& answer : answers) statuses.insert(answer.get());
    EXPECT_EQ(statuses.count(415u), 10u);
    EXPECT_EQ(statuses.count(429u), 30u);

    auto save = [this] {
        return http_exchange(port_,
                             http_request("POST", "/api/save", headers("Bearer wrong"), "{}"))
            ->status;
    };
    // A stamp exactly 60 s old still counts; a moment later all ten have left the window.
    clock_->advance(std::chrono::seconds(60));
    EXPECT_EQ(save(), 429u);
    clock_->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(save(), 415u);

    // Refused requests are not recorded: status keeps its own window.
    for (int i = 0; i < 30; ++i) {
        const auto lock =
            http_exchange(port_, http_request("POST", "/api/lock", headers("Bearer x")));
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->status, 401u);
    }
    const auto over = http_exchange(port_, http_request("POST", "/api/lock", headers()));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 429u);
    EXPECT_EQ(over->body, "");
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_EQ(get_status()->status, 200u);
}

TEST_F(BridgeServer, RotationUnderLoadNeverAcceptsTwoTokensNorShowsAHalfFile) {
    start_server();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> failures{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                // The file read afresh for each attempt; a 401 means the token moved on
                // between the read and the request, and the next read finds the new one.
                bool ok = false;
                for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
                    const std::string text = read_file(dir_ / "api_token");
                    if (!is_token(text)) {
                        torn.fetch_add(1);
                        continue;
                    }
                    const auto answer = http_exchange(
                        port_, http_request("GET", "/api/status", headers("Bearer " + text)));
                    ok = answer && answer->status == 200;
                }
                if (ok) {
                    served.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                }
            }
        });
    }
    std::string previous = token();
    for (int i = 0; i < 40; ++i) {
        auto next = bridge::new_token();
        ASSERT_TRUE(next);
        ASSERT_TRUE(bridge::rotate_token(running_->state->token, dir_ / "api_token", *next));
        EXPECT_EQ(token(), next->view());
        const auto old =
            http_exchange(port_, http_request("GET", "/api/status", headers("Bearer " + previous)));
        ASSERT_TRUE(old);
        EXPECT_EQ(old->status, 401u);
        previous = std::string(next->view());
    }
    stop.store(true);
    for (auto& client : clients) client.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

TEST_F(BridgeServer, TheRotationTaskRenewsTheTokenOnItsPeriod) {
    common::LogCapture logs;
    auto fast = config();
    fast.rotation_period = std::chrono::milliseconds(20);
    running_ = start(fast);
    ASSERT_TRUE(running_);
    port_ = running_->server->port();
    const std::string first = token();
    std::string now = first;
    // The file changes first, the log line follows.
    for (int i = 0;
         i < 500 && (now == first || !logs.contains(common::LogLevel::Info, "IPC token rotated"));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = token();
    }
    ASSERT_NE(now, first);
    EXPECT_TRUE(is_token(now));
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "IPC token rotated"));
    EXPECT_FALSE(logs.contains_substring(first));
    const auto old =
        http_exchange(port_, http_request("GET", "/api/status", headers("Bearer " + first)));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401u);
}

TEST_F(BridgeServer, AFailedRotationKeepsTheOldTokenInFileAndMemory) {
    start_server();
    const std::string before = token();
    // The target is now a folder: the rename over it fails.
    const auto elsewhere = dir_ / "moved";
    std::filesystem::rename(dir_ / "api_token", elsewhere);
    std::filesystem::create_directory(dir_ / "api_token");
    auto next = bridge::new_token();
    ASSERT_TRUE(next);
    EXPECT_FALSE(bridge::rotate_token(running_->state->token, dir_ / "api_token", *next));
    std::filesystem::remove(dir_ / "api_token");
    std::filesystem::rename(elsewhere, dir_ / "api_token");
    EXPECT_EQ(get_status()->status, 200u);
    EXPECT_EQ(token(), before);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

TEST_F(BridgeServer, MalformedRequestsAreRefusedAndTheNextRequestIsServed) {
    limits_.body = std::chrono::milliseconds(300);
    start_server();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string auth = "Authorization: Bearer " + token() + "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        unsigned status;  // 0: the server closes without an answer
    };
    const Case cases[] = {
        {"bad request line", "GARBAGE\r\n\r\n", 400},
        {"header without colon", "GET /api/status HTTP/1.1\r\n" + host + "Broken header\r\n\r\n",
         400},
        {"8 KiB header",
         "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(8192, 'a') + "\r\n\r\n",
         431},
        {"lying Content-Length",
         "POST /api/lock HTTP/1.1\r\n" + host + auth + "Content-Length: 100\r\n\r\nabc", 0},
        {"bad chunk",
         "POST /api/lock HTTP/1.1\r\n" + host + auth +
             "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         400},
        {"NUL in Host",
         "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1" + std::string(1, '\0') + ":1\r\n" + auth +
             "\r\n",
         400},
        {"absolute target", "GET http://127.0.0.1/api/status HTTP/1.1\r\n" + host + auth + "\r\n",
         400},
        {"Content-Encoding",
         "POST /api/lock HTTP/1.1\r\n" + host + auth +
             "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
         415},
        {"body over 2 MiB announced",
         "POST /api/lock HTTP/1.1\r\n" + host + auth + "Content-Length: 2097153\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port_);
        ASSERT_TRUE(client.connected()) << c.name;
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        const auto answer = client.receive();
        if (c.status == 0) {
            EXPECT_FALSE(answer) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->status, c.status) << c.name;
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
        const auto next = get_status();
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->status, 200u) << c.name;
    }
    EXPECT_TRUE(state_->session()->is_unlocked());
}

TEST_F(BridgeServer, AChunkedBodyThatGrowsPastTheLimitIsCutOffAt2MiB) {
    // With the body's usual deadline: 2 MiB can take longer than a stalled body's short one.
    start_server();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string auth = "Authorization: Bearer " + token() + "\r\n";
    RawHttpClient chunked(port_);
    ASSERT_TRUE(chunked.send("POST /api/lock HTTP/1.1\r\n" + host + auth +
                             "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk(64 * 1024, 'x');
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 33; ++i) {
        if (!chunked.send(std::string(size_line) + chunk + "\r\n")) break;
    }
    const auto too_large = chunked.receive();
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413u);
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_EQ(get_status()->status, 200u);
}

TEST_F(BridgeServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    start_server();
    RawHttpClient client(port_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(http_request("GET", "/api/status", headers())));
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
    }
    // A refused head with an announced body closes, so its body is never read as a request.
    auto with_origin = headers();
    with_origin.emplace_back("Origin", "https://example.test");
    ASSERT_TRUE(client.send(
        http_request("POST", "/api/lock", with_origin, "GET /api/status HTTP/1.1\r\n\r\n")));
    const auto refused = client.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_TRUE(client.closed_by_server());
}

// Status is answered while 64 idle and 8 trickling connections are held: a server that served
// them in turn would answer only after their deadlines closed them. Their deadlines are far
// off here, so the check is what stays open, not how fast the machine is.
TEST_F(BridgeServer, IdleAndTricklingClientsDoNotDelayStatus) {
    limits_.idle = std::chrono::minutes(5);
    limits_.head = std::chrono::minutes(5);
    start_server();
    constexpr std::size_t kHeld = 72;
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<int> finished_sending{0};
    std::vector<std::thread> trickling;
    for (int i = 0; i < 8; ++i) {
        trickling.emplace_back([&, this] {
            RawHttpClient client(port_);
            const std::string request = http_request("GET", "/api/status", headers());
            std::unique_lock lock(mutex);
            std::size_t sent = 0;
            for (; sent < request.size() && !stop; ++sent) {
                lock.unlock();
                (void)client.send(request.substr(sent, 1));  // a cut-off client is fine too
                lock.lock();
                // One byte a second, until the test is done.
                wake.wait_for(lock, std::chrono::seconds(1), [&] { return stop; });
            }
            if (sent == request.size()) ++finished_sending;
        });
    }
    // Every connection is held by the server before status is asked (the bound only keeps a
    // broken server from hanging the run).
    for (int i = 0; i < 6000 && running_->server->open_connections() < kHeld; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(running_->server->open_connections(), kHeld);
    for (int i = 0; i < 5; ++i) {
        const auto answer = get_status();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        EXPECT_GE(running_->server->open_connections(), kHeld);
    }
    EXPECT_EQ(finished_sending.load(), 0);
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    for (auto& thread : trickling) thread.join();
}

// The connections of another user's processes never take the bridge's slots: each is
// closed at once, however many are opened, and this user's still pass the real check.
TEST_F(BridgeServer, AnotherUsersConnectionsAreRefusedBeforeTheyTakeASlot) {
    const auto others = std::make_shared<std::atomic<bool>>(true);
    limits_.own_user_peer = [others](std::uint16_t server, std::uint16_t client) {
        return !others->load() && bridge::peer_of_this_user(server, client);
    };
    start_server();
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (std::size_t i = 0; i < limits_.max_connections + 44; ++i)
        held.push_back(std::make_unique<RawHttpClient>(port_));
    for (auto& client : held) EXPECT_TRUE(client->closed_by_server());
    EXPECT_EQ(running_->server->open_connections(), 0u);
    others->store(false);
    const auto answer = get_status();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
}

// A process of another user, for real: only where the test may take another user's id.
TEST_F(BridgeServer, AConnectionFromAnotherUserIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run a child as another user";
    start_server();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        RawHttpClient client(port_);
        if (!client.connected()) ::_exit(3);
        // Nothing is sent, so that the close is an end of stream, not a reset; a
        // connection served would wait for its request until the client's read gives up.
        ::_exit(client.closed_by_server() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto answer = get_status();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
}

TEST_F(BridgeServer, AStalledHeadIsCutOffAtItsDeadline) {
    limits_.head = std::chrono::milliseconds(200);
    start_server();
    RawHttpClient client(port_);
    ASSERT_TRUE(client.send("GET /api/status HTTP/1.1\r\n"));
    // Nothing more is sent: the server gives up on the head and closes.
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(get_status()->status, 200u);
}

TEST_F(BridgeServer, EachStartHasItsOwnInstance) {
    start_server();
    const auto first = json_of(*get_status()).at("session_id").get<std::string>();
    auto second = start(config());
    ASSERT_TRUE(second);
    port_ = second->server->port();
    const auto again = json_of(*get_status()).at("session_id").get<std::string>();
    EXPECT_NE(first.substr(0, 36), again.substr(0, 36));
    EXPECT_EQ(first.substr(36), again.substr(36));
    second->server->close();
}

TEST_F(BridgeServer, StartUpFailuresLeaveNoServerAndNoTemporaryFile) {
    common::LogCapture logs;
    // A folder that does not exist: the token file cannot be written.
    auto missing = config();
    missing.data_dir = dir_ / "absent";
    EXPECT_FALSE(start(missing));
    EXPECT_TRUE(logs.contains_substring("Failed to write api_token: "));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));

    // No randomness: no token, so nothing is written.
    common::set_random_source_for_testing(
        [](std::span<std::uint8_t>) -> std::expected<void, common::RandomError> {
            return std::unexpected(common::RandomError{EIO});
        });
    EXPECT_FALSE(start(config()));
    common::set_random_source_for_testing({});
    EXPECT_TRUE(logs.contains_substring("Failed to generate api_token: "));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "api_token"));

    // The port file cannot be written (a link stands in its place): nothing listens, and
    // what stood there is left as it was.
    std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "api_port");
    EXPECT_FALSE(start(config()));
    EXPECT_TRUE(logs.contains_substring("Failed to write api_port: "));
    EXPECT_FALSE(logs.contains_substring("IPC server listening"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "api_port"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// The vault-session gate of the data routes, called as a route calls it.
TEST_F(BridgeServer, BridgeContextRefusesInItsOrderAndPrunesCandidates) {
    start_server();
    auto& state = *running_->state;
    const auto generation = state_->session()->generation();
    const std::string current = state.session_id(generation);
    state.candidates.put(common::Uuid::new_v4(), {current, clock_->monotonic()});
    state.candidates.put(common::Uuid::new_v4(),
                         {state.session_id(generation - 1), clock_->monotonic()});
    clock_->advance(std::chrono::seconds(119));
    state.candidates.put(common::Uuid::new_v4(), {current, clock_->monotonic()});
    clock_->advance(std::chrono::seconds(1));

    // Without a session id it is never refused; the stale and the aged candidates go.
    auto context = bridge::bridge_context(state, std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->session_id, current);
    EXPECT_EQ(context->generation, generation);
    EXPECT_EQ(state.candidates.size(), 1u);
    EXPECT_TRUE(bridge::bridge_context(state, current));

    const auto changed = bridge::bridge_context(state, current + "0");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().status, 409u);
    EXPECT_EQ(
        changed.error().body,
        R"({"code":"session_changed","message":"Vault session changed; reopen the extension"})");

    gate().set_blocked(true);
    const auto blocked = bridge::bridge_context(state, current);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().status, 403u);
    EXPECT_EQ(blocked.error().body,
              R"({"code":"update_required","message":"Security update required"})");
    EXPECT_EQ(state.candidates.size(), 1u);
    gate().set_blocked(false);

    // Locked: 423 and every candidate dropped; after a new unlock the old id is stale.
    state_->session()->lock();
    const auto locked = bridge::bridge_context(state, current);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status, 423u);
    EXPECT_EQ(locked.error().body, R"({"code":"vault_locked","message":"Vault is locked"})");
    EXPECT_EQ(state.candidates.size(), 0u);
    unlock();
    EXPECT_EQ(bridge::bridge_context(state, current).error().status, 409u);
}

TEST(BridgeErrors, CoreErrorsMapToTheirAnswers) {
    struct Case {
        core::CoreError error;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {core::CoreError::sync_conflict("x"), 409,
         R"({"code":"sync_conflict","message":"Login changed; reload before updating"})"},
        {core::CoreError::item_not_found(), 404,
         R"({"code":"item_not_found","message":"Item not found"})"},
        {core::CoreError::not_unlocked(), 423,
         R"({"code":"vault_locked","message":"Vault is locked"})"},
        {core::CoreError::other("disk \"full\""), 500,
         R"({"code":"internal","message":"disk \"full\""})"},
    };
    for (const auto& c : cases) {
        const auto answer = bridge::map_core_err(c.error);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.content_type, "application/json");
    }
    EXPECT_EQ(bridge::err_invalid_input("invalid item_id").body,
              R"({"code":"invalid_input","message":"invalid item_id"})");
}

}  // namespace bridge_server_test
}  // namespace
}  // namespace corvane::desktop
