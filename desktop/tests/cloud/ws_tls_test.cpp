// The WebSocket client over TLS: the certificate must chain to a trusted root and name
// the host connected to.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "core/sync/ws_client.hpp"
#include "core/testing/tls_test_server.hpp"

namespace corvane::desktop {
namespace {
namespace ws_tls_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tests read the outcome from the log, so the sender that connect() requires can drop whatever
// it is given.
class NullSender final : public core::sync::WsEventSender {
public:
    void send(core::sync::WsEvent) override {}
};

// The client's coroutines run on `io`, driven by one background thread, while the test body blocks
// on `changed`. `mutex` guards `waited`, the only state the two threads share directly.
class WsTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<core::testing::TlsTestServer>(
            dir, std::vector<std::string>{"localhost"});
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // Dropping the work guard does not end run() while a timer such as the one-hour wait is
        // pending, so stop() must come before join().
        work.reset();
        io.stop();
        thread.join();
        server.reset();
    }

    // Connects once to `host` and answers the text of the failure that followed.
    std::string first_failure(const std::string& host, bool trust_test_root) {
        core::sync::WsClientOptions options;
        options.clock = std::make_shared<common::SystemClock>();
        options.fetch_ticket = [](const std::string&, const common::SecretString&)
            -> core::CoreResult<common::SecretString> { return common::SecretString("t"); };
        // Stands in for the client's pause before another attempt: it signals the test, then
        // suspends for an hour, far beyond the 10 s the test waits, so a second attempt does not
        // blur the result.
        options.sleep = [this](std::chrono::milliseconds) -> asio::awaitable<void> {
            {
                // The inner block releases the lock before the co_await, so it is not held while
                // the coroutine is suspended.
                std::lock_guard lock(mutex);
                waited = true;
                changed.notify_all();
            }
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);
        };
        if (trust_test_root) options.extra_ca_file = server->ca_file().string();
        // The capture must exist before connect(), or the error could be logged before anything
        // records it.
        common::LogCapture logs;
        core::sync::WsClient client(options);
        client.connect(
            {io.get_executor(), &pool, nullptr},
            "wss://" + host + ":" + std::to_string(server->port()) + "/api/v1/ws",
            [] { return std::optional<common::SecretString>("token"); },
            std::make_unique<NullSender>());
        std::unique_lock lock(mutex);
        // The predicate covers a signal that came before the wait began: `waited` is then already
        // true and the wait returns at once.
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return waited; }));
        for (const auto& record : logs.records()) {
            if (record.message.starts_with("WS: connection error: ")) return record.message;
        }
        return {};
    }

    common::testing::TempDir temp_{"ws-tls"};
    // Members initialise in declaration order: `dir` reads `temp_`, and `work` takes its executor
    // from `io`.
    std::filesystem::path dir = temp_.path();
    std::unique_ptr<core::testing::TlsTestServer> server;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    asio::thread_pool pool{1};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool waited = false;
};

TEST_F(WsTlsTest, UntrustedCertificateIsRefused) {
    const auto failure = first_failure("localhost", false);
    EXPECT_TRUE(failure.starts_with("WS: connection error: Network error: WS connect failed: "))
        << failure;
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
}

TEST_F(WsTlsTest, CertificateForAnotherHostIsRefused) {
    // The server's certificate is made for "localhost" alone, so with the root trusted only the
    // name is left to fail.
    const auto failure = first_failure("127.0.0.1", true);
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
}

TEST_F(WsTlsTest, TrustedCertificateForTheHostPassesTls) {
    // The stand-in speaks https but not WebSocket: the failure comes after TLS.
    const auto failure = first_failure("localhost", true);
    // Needed beside the next check: an empty answer, meaning no error was logged, would pass that
    // one by itself.
    EXPECT_TRUE(failure.starts_with("WS: connection error: Network error: WS connect failed: "))
        << failure;
    EXPECT_EQ(failure.find("certificate verify failed"), std::string::npos) << failure;
}

}  // namespace ws_tls_test
}  // namespace
}  // namespace corvane::desktop
