// The network side as an outsider meets it: malformed requests answered with
// their status, HEAD without a body, requests of web pages and rebound host
// names refused, connections served while the service's thread is busy, and a
// server that ends while its service ticks.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "cloud/request_policy.hpp"
#include "cloud/server.hpp"
#include "cloud/service.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace network_test {

std::string request_with(std::string_view head_lines, std::string_view body = {}) {
    return "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(head_lines) +
           "\r\n" + std::string(body);
}

TEST(MalformedHttp, IsAnsweredWithItsStatusBeforeTheConnectionCloses) {
    std::string many_headers;
    for (int i = 0; i < 10'000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* what;
        std::string request;
        unsigned status;
    } cases[] = {
        {"content length not a number", request_with("Content-Length: abc\r\n"), 400},
        {"two content lengths", request_with("Content-Length: 2\r\nContent-Length: 3\r\n", "{}"),
         400},
        {"NUL in a header value", request_with(std::string("X-A: a\0b\r\n", 10)), 400},
        {"CR in a header value", request_with("X-A: a\rb\r\n"), 400},
        {"space in a header name", request_with("X A: b\r\n"), 400},
        {"unknown version", "GET /api/v1/auth/account HTTP/7.5\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"10,000 header fields", request_with(many_headers), 431},
        {"a 1 MB target",
         "GET /api/v1/" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         414},
    };
    TestServer server;
    for (const auto& c : cases) {
        const std::string answer = exchange_raw(server.port(), c.request);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 80);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    }
    // The service itself saw none of them.
    EXPECT_TRUE(server.requests().empty());
}

TEST(MalformedHttp, HeadIsAnsweredWithoutABody) {
    TestServer server;
    // Pipelined: a body after the first answer would be read as the start of the second.
    const std::string answers = exchange_raw(
        server.port(),
        "HEAD /api/v1/auth/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /api/v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto end_of_first = answers.find("\r\n\r\n");
    ASSERT_NE(end_of_first, std::string::npos) << answers;
    EXPECT_EQ(status_of(answers), 405u);
    // The length of the body that was left out is still stated.
    EXPECT_NE(answers.substr(0, end_of_first).find("Content-Length: "), std::string::npos);
    const std::string_view second = std::string_view(answers).substr(end_of_first + 4);
    EXPECT_EQ(status_of(second), 404u) << answers;
}

TEST(ForeignRequests, RequestsOfWebPagesAndOtherHostNamesAreRefused) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const std::string port = std::to_string(server.port());
    const Json login{{"email", "ann@example.com"},
                     {"auth_hash", kHash},
                     {"device_name", nullptr},
                     {"device_type", "desktop"}};
    const struct {
        const char* what;
        HeaderList headers;
        unsigned status;
    } cases[] = {
        {"a cross-site form post", {{"Origin", "https://evil.example"}}, 403},
        {"an opaque origin", {{"Origin", "null"}}, 403},
        {"a rebound name", {{"Host", "evil.example:" + port}}, 403},
        {"a name ending in the address", {{"Host", "127.0.0.1.evil.example"}}, 403},
        {"the other loopback family", {{"Host", "[::1]:" + port}}, 403},
        {"the address", {{"Host", "127.0.0.1:" + port}}, 200},
        {"localhost in capitals", {{"Host", "LOCALHOST:" + port}}, 200},
        {"the address without a port", {{"Host", "127.0.0.1"}}, 200},
    };
    for (const auto& c : cases) {
        const auto reply =
            send(server.port(), "POST", "/auth/login", common::json::dump(login), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    }
    // Only the three sign-ins with a loopback name made devices.
    EXPECT_EQ(server.devices("ann@example.com")->size(), 3u);

    const auto session = sign_in(server.port(), "ann@example.com");
    const auto ticket =
        send(server.port(), "POST", "/auth/ws-ticket", {}, bearer(session.access_token))
            .json()["ticket"]
            .get<std::string>();
    const std::string upgrade = "GET /api/v1/ws?ticket=" + ticket +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Origin: https://evil.example\r\n\r\n";
    EXPECT_EQ(status_of(exchange_raw(server.port(), upgrade)), 403u);
}

TEST(ForeignRequests, TheHostIsCheckedOnlyWhileListeningOnLoopback) {
    const auto with = [](HeaderList headers) {
        HttpRequest request;
        request.method = "GET";
        request.target = "/api/v1/auth/account";
        for (auto& [name, value] : headers) request.headers.emplace_back(name, value);
        return request;
    };
    const struct {
        const char* listen;
        HeaderList headers;
        bool refused;
    } cases[] = {
        {"127.0.0.1", {{"host", "localhost"}}, false},
        {"127.0.0.1", {{"host", "127.0.0.1:47821"}}, false},
        {"127.0.0.1", {}, false},
        {"127.0.0.1", {{"host", "vault.example.com"}}, true},
        {"::1", {{"host", "[::1]:47821"}}, false},
        {"::1", {{"host", "127.0.0.1"}}, true},
        {"::1", {{"host", "[::1"}}, true},
        {"0.0.0.0", {{"host", "vault.example.com"}}, false},
        {"192.0.2.7", {{"host", "vault.example.com:443"}}, false},
        {"0.0.0.0", {{"host", "vault.example.com"}, {"origin", "https://vault.example.com"}}, true},
    };
    for (const auto& c : cases) {
        const auto refusal = foreign_request_refusal(with(c.headers), c.listen);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << c.listen << " " << (c.headers.empty() ? "(no host)" : c.headers[0].second);
        if (refusal) {
            EXPECT_EQ(refusal->status, 403u);
        }
    }
}

TEST(ServiceThread, ConnectionsAreServedWhileTheServiceIsBusy) {
    ServiceOptions options;
    options.max_body_bytes = 8192;
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    std::promise<void> entered;
    std::promise<void> release;
    auto busy = std::async(std::launch::async, [&] {
        server.call([&](Service&) {
            entered.set_value();
            release.get_future().wait();
        });
    });
    entered.get_future().wait();
    // Refusals the network side makes alone still come at once...
    const std::string oversize = request_with("Content-Length: 16384\r\n", std::string(16384, 'x'));
    EXPECT_EQ(status_of(exchange_raw(server.port(), oversize, std::chrono::seconds(5))), 413u);
    EXPECT_EQ(status_of(exchange_raw(server.port(), request_with("Content-Length: x\r\n"),
                                     std::chrono::seconds(5))),
              400u);
    // ...and a request for the service waits for it instead of being lost.
    auto account = std::async(std::launch::async, [&] {
        return send(server.port(), "GET", "/auth/account", {}, bearer(session.access_token));
    });
    EXPECT_EQ(account.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    busy.get();
    EXPECT_EQ(account.get().status, 200u);
}

TEST(ServiceThread, TheServerEndsWhileItsServiceTicksWithoutPause) {
    // A tick due at the moment the server ends must not start the next one: its
    // service thread would never run out of work and the end would wait forever.
    // With no pause between ticks, nearly every end meets a tick on its way.
    auto service = Service::open(ServiceOptions{}, {});
    ASSERT_TRUE(service) << service.error().message;
    for (int round = 0; round < 50; ++round) {
        auto io = std::make_shared<boost::asio::io_context>();
        auto server = Server::start(
            *io, **service,
            ServerOptions{.log_requests = false, .tick_every = std::chrono::milliseconds(0)});
        ASSERT_TRUE(server) << server.error();
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        std::thread([io, server = std::move(*server), ended]() mutable {
            server.reset();
            ended->set_value();
        }).detach();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The server that never ends still uses the service: both are left behind,
            // and the failure is reported instead of the test waiting for it.
            (void)service->release();
            FAIL() << "the server did not end, round " << round;
        }
    }
}

}  // namespace network_test
}  // namespace
}  // namespace corvane::cloud::testing
