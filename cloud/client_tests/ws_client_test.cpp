// The WebSocket notification client against the service in-process: tickets,
// notices, ping answers, back-off on an injected sleep, and what disconnecting
// leaves behind.
#include "core/sync/ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/test_server.hpp"
#include "common/log.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/shares.hpp"

namespace corvane::cloud {
namespace {
namespace ws_client_test {

namespace asio = boost::asio;
using core::sync::WsClient;
using core::sync::WsClientOptions;
using core::sync::WsEvent;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ws@example.com";
// The tests that need an account register it with this hash but do not sign in with it: they take
// their access token from the session that create_device returns.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Without a body the injection carries nullopt, which differs from an empty body; tests that check
// how the client parses a ticket answer pass the text themselves.
Injection status_answer(unsigned status, std::optional<std::string> body = std::nullopt) {
    Injection injection;
    injection.status = status;
    injection.body = std::move(body);
    return injection;
}

// Events as the listener would receive them, and whether the channel closed.
struct EventLog {
    // Guards events and closed, which the sender changes on whichever thread runs the client's
    // task while the test waits on its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WsEvent> events;
    bool closed = false;

    // The predicate runs with the mutex held, so it may read events and closed directly but must
    // not call count_of, which would lock the same non-recursive mutex again. False means the
    // timeout ran out with the predicate still false.
    template <class P>
    bool wait(P done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(); });
    }
    std::size_t count_of(const WsEvent& e) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
    }
};

// The client owns the sender through a unique_ptr, so the sender's destruction is what tells a
// test that the client has let go of its channel. The log is shared and outlives it.
class RecordingSender final : public core::sync::WsEventSender {
public:
    explicit RecordingSender(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    // The lock is released at the end of this body, before the member log_ gives up its share, so
    // the mutex cannot disappear while it is held.
    ~RecordingSender() override {
        std::lock_guard lock(log_->mutex);
        log_->closed = true;
        log_->changed.notify_all();
    }
    void send(WsEvent event) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(std::move(event));
        log_->changed.notify_all();
    }

private:
    std::shared_ptr<EventLog> log_;
};

// The injected sleep: records every delay and returns at once, until `hold_after`
// delays were asked; later ones wait until the test ends.
struct Sleeps {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> delays;
    // Compared after the new delay has been recorded: with 4, the first four sleeps return and the
    // fifth is held; with 0, the very first one is held.
    std::size_t hold_after = 1000;

    // Counts the sleeps asked for, not those finished. A held sleep counts too, because it is
    // recorded before it starts to wait.
    bool wait_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return delays.size() >= n; });
    }
    // Returns a copy made under the lock, so a comparison is not disturbed by a client that
    // records another delay meanwhile.
    std::vector<std::chrono::milliseconds> taken() {
        std::lock_guard lock(mutex);
        return delays;
    }
};

class WsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        AccountSpec spec;
        spec.email = kEmail;
        spec.auth_hash = kHash;
        ASSERT_TRUE(server.create_account(spec));
        auto device = server.create_device(kEmail);
        ASSERT_TRUE(device);
        session = *device;
        // Two threads serve the same io_context, so handlers can run in parallel and one blocked
        // inside a sender leaves the other free. The work guard, already built with the fixture,
        // keeps run() from returning before a test has started a client.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // The client goes first, while the threads still run. Dropping the work guard alone may not
    // end run(), since a held sleep can leave an hour-long timer pending; stop() ends it
    // regardless. The joins come last, because destroying a joinable thread terminates the
    // program.
    void TearDown() override {
        client.reset();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    WsClientOptions options() {
        WsClientOptions o;
        o.clock = clock;
        // The closure shares ownership of the records, so a sleep that is still suspended does not
        // depend on the fixture's own pointer.
        o.sleep = [s = sleeps](std::chrono::milliseconds d) -> asio::awaitable<void> {
            bool hold = false;
            {
                // The inner block ends the lock before the first co_await. A coroutine may resume
                // on another thread, and a std::mutex has to be unlocked by the thread that locked
                // it.
                std::lock_guard lock(s->mutex);
                s->delays.push_back(d);
                hold = s->delays.size() > s->hold_after;
                s->changed.notify_all();
            }
            auto executor = co_await asio::this_coro::executor;
            if (hold) {
                // An hour is far beyond the length of a test, so this wait ends only through
                // cancellation or when the io_context stops.
                asio::steady_timer forever(executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            } else {
                // Posting instead of returning directly puts the client's loop back in the queue
                // once per sleep, so a run of instant retries still lets other handlers in.
                co_await asio::post(executor, asio::use_awaitable);
            }
        };
        return o;
    }

    // Connects with the fixture's runtime; an empty url stands for the test server's own. The
    // token callback reads the current token under its mutex at each call, so set_token also
    // affects a client that is already running. The callback captures the fixture, which therefore
    // has to outlive the task.
    std::shared_ptr<EventLog> start(WsClient& ws, std::string url = {}) {
        auto log = std::make_shared<EventLog>();
        ws.connect(
            {io.get_executor(), &pool, transport}, url.empty() ? server.ws_url() : url,
            [this]() -> std::optional<common::SecretString> {
                std::lock_guard lock(token_mutex);
                return token;
            },
            std::make_unique<RecordingSender>(log));
        return log;
    }

    // Members are destroyed in reverse order, so the server, declared first, outlasts the
    // io_context, the transport and the client that use it.
    TestServer server;
    DeviceSession session;
    asio::io_context io;
    // Keeps run() waiting while nothing is queued. It is optional so that TearDown can release it
    // before the io_context itself is destroyed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    asio::thread_pool pool{2};
    core::rest::SharedTransport transport = std::make_shared<core::rest::CurlTransport>(
        core::rest::CurlTransport::Options{.timeout = core::rest::kRuntimeTimeout});
    std::vector<std::thread> threads;
    std::shared_ptr<Sleeps> sleeps = std::make_shared<Sleeps>();
    // The client's clock: moved only by the test.
    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
    std::mutex token_mutex;
    std::optional<common::SecretString> token;
    std::unique_ptr<WsClient> client;

    // Passing nullopt returns to the state a test starts in, where the client finds no token.
    void set_token(std::optional<std::string> t) {
        std::lock_guard lock(token_mutex);
        if (t) {
            token = common::SecretString(*t);
        } else {
            token.reset();
        }
    }
};

TEST(WsServerMessages, EveryTypeAndMalformedField) {
    using M = core::sync::WsServerMessage;
    const auto event = [](const char* text) {
        return core::sync::parse_server_message(text).event;
    };
    // A revision that is missing, fractional, a string or too large still yields a notice, with
    // revision 0, so the listener hears of the change although the number is unusable.
    const WsEvent notify_zero{WsEvent::SyncNotify{0}};
    struct Case {
        const char* text;
        std::optional<WsEvent> expected;
    };
    // Fields are treated differently. 18446744073709551615 is 2^64 - 1, outside the signed 64-bit
    // range, and becomes 0, while -5 is kept. A missing or non-string reason gets a default text,
    // but an empty one stays empty. A share without a non-empty string id gives no event at all,
    // and type names are case-sensitive.
    const Case cases[] = {
        {R"({"type":"sync_notify","revision":7})", WsEvent{WsEvent::SyncNotify{7}}},
        {R"({"type":"sync_notify","revision":-5})", WsEvent{WsEvent::SyncNotify{-5}}},
        {R"({"type":"sync_notify","revision":2.5})", notify_zero},
        {R"({"type":"sync_notify","revision":"3"})", notify_zero},
        {R"({"type":"sync_notify","revision":18446744073709551615})", notify_zero},
        {R"({"type":"sync_notify"})", notify_zero},
        {R"({"type":"device_revoked"})", WsEvent{WsEvent::DeviceRevoked{}}},
        {R"({"type":"force_logout","reason":""})", WsEvent{WsEvent::ForceLogout{""}}},
        {R"({"type":"force_logout","reason":4})", WsEvent{WsEvent::ForceLogout{"Unknown"}}},
        {R"({"type":"force_logout"})", WsEvent{WsEvent::ForceLogout{"Unknown"}}},
        {R"({"type":"force_reauth","reason":"reset"})", WsEvent{WsEvent::ForceReauth{"reset"}}},
        {R"({"type":"force_reauth"})",
         WsEvent{WsEvent::ForceReauth{"Credentials changed — please re-authenticate"}}},
        {R"({"type":"share_received","share_id":"s1"})", WsEvent{WsEvent::ShareReceived{"s1"}}},
        {R"({"type":"share_received","share_id":""})", std::nullopt},
        {R"({"type":"share_received","share_id":5})", std::nullopt},
        {R"({"type":"share_received"})", std::nullopt},
        {R"({"type":"SYNC_NOTIFY"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(event(c.text), c.expected) << c.text;

    // A ping asks for an answer but produces no event, so the listener does not see it.
    const M ping = core::sync::parse_server_message(R"({"type":"ping"})");
    EXPECT_TRUE(ping.answer_pong);
    EXPECT_FALSE(ping.event);

    // Capturing starts only here, so whatever the table above logged is not part of the count
    // below.
    common::LogCapture logs;
    EXPECT_FALSE(event("not json"));
    // Text that is not JSON is dropped silently, whereas valid JSON without a usable type leaves
    // one debug record each: an array and a numeric type make the two expected below.
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(event("[1,2]"));
    EXPECT_FALSE(event(R"({"type":3})"));
    EXPECT_EQ(logs.records().size(), 2u);
    EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "WS: unknown message type: "));
}

TEST(WsUrls, PartsAndTicketEncoding) {
    auto local = core::sync::parse_ws_url("ws://127.0.0.1:4000/api/v1/ws");
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->tls);
    EXPECT_EQ(local->host, "127.0.0.1");
    EXPECT_EQ(local->port, "4000");
    EXPECT_EQ(local->target, "/api/v1/ws");
    // The brackets of an IPv6 address belong to the URL syntax and are removed from the host. With
    // no port given, wss yields 443.
    auto remote = core::sync::parse_ws_url("wss://[::1]/ws");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->tls);
    EXPECT_EQ(remote->host, "::1");
    EXPECT_EQ(remote->port, "443");
    // In turn: a scheme other than ws or wss, a missing host, a port above 65535, and user
    // information in front of the host.
    for (const char* bad : {"http://x/ws", "ws://", "ws://host:99999/ws", "ws://u@host/ws"}) {
        EXPECT_FALSE(core::sync::parse_ws_url(bad)) << bad;
    }
    EXPECT_EQ(core::rest::urlencoding("aZ09-._~"), "aZ09-._~");
    // A space becomes %20 and a plus sign %2B, so a ticket holding either one reads the same
    // whether or not the receiver takes a bare plus for a space.
    EXPECT_EQ(core::rest::urlencoding("a b+&=/?#%"), "a%20b%2B%26%3D%2F%3F%23%25");
}

TEST_F(WsClientTest, RelaysNoticesAndAnswersPings) {
    set_token(session.access_token);
    common::LogCapture logs;
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(server.wait_ws_connected(session.device_id));
    // The service's view of the connection and the client's event arrive independently, so each is
    // waited for separately.
    ASSERT_TRUE(events->wait([&] { return !events->events.empty(); }));
    EXPECT_EQ(events->events.front(), WsEvent{WsEvent::Connected{}});
    EXPECT_TRUE(client->connected());

    ASSERT_TRUE(server.ws_send_text(session.device_id, R"({"type":"sync_notify","revision":4})"));
    ASSERT_TRUE(server.ws_send_text(session.device_id, "garbage"));
    // This would be a valid notice as text. Sent as a binary frame it must be ignored, like the
    // garbage before it.
    ASSERT_TRUE(server.ws_send_binary(session.device_id, R"({"type":"device_revoked"})"));
    ASSERT_TRUE(server.ws_send_text(session.device_id, R"({"type":"ping"})"));
    ASSERT_TRUE(server.ws_send_ping(session.device_id, "abc"));
    ASSERT_TRUE(server.ws_send_text(session.device_id, R"({"type":"force_reauth","reason":"r"})"));
    // Messages are relayed in order, so finding the reauth request at index 2 shows that the
    // garbage, the binary frame and both pings before it left no event.
    ASSERT_TRUE(events->wait([&] { return events->events.size() >= 3; }));
    EXPECT_EQ(events->events[1], WsEvent{WsEvent::SyncNotify{4}});
    EXPECT_EQ(events->events[2], WsEvent{WsEvent::ForceReauth{"r"}});
    // The two kinds of ping have separate answers: the JSON ping gets a JSON text, the WebSocket
    // ping a pong frame with the same payload. The events above say nothing about whether these
    // answers have arrived yet.
    ASSERT_TRUE(server.wait_until([&](Service& s) {
        const auto peer = s.ws_peer(session.device_id);
        return !peer.texts_received.empty() && !peer.pong_frames.empty();
    }));
    const auto peer = server.ws_peer(session.device_id);
    EXPECT_EQ(peer.texts_received, std::vector<std::string>{R"({"type":"pong"})"});
    EXPECT_EQ(peer.pong_frames, std::vector<std::string>{"abc"});

    // The ticket travels in the query, encoded, and never reaches the log.
    bool saw_ticket = false;
    for (const auto& request : server.requests()) {
        if (request.route == Route::WebSocket) saw_ticket = request.query.starts_with("ticket=");
    }
    EXPECT_TRUE(saw_ticket);
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "WS: connected to " + server.ws_url()));
    EXPECT_FALSE(logs.contains_substring("ticket="));
}

TEST_F(WsClientTest, ServerCloseReconnectsAfterOneSecondThenBacksOff) {
    set_token(session.access_token);
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(server.wait_ws_connected(session.device_id));
    // Injected only after the first connection is up, so the 401 meets the ticket request of the
    // reconnect and not the first one.
    server.inject(Route::WsTicket, status_answer(401));
    common::LogCapture logs;
    ASSERT_TRUE(server.ws_close(session.device_id));
    // The close: Disconnected, a 1 s wait; the refused ticket then waits 2 s.
    ASSERT_TRUE(sleeps->wait_count(2));
    EXPECT_EQ(sleeps->taken()[0], 1s);
    EXPECT_EQ(sleeps->taken()[1], 2s);
    // Counts by hand because wait holds the mutex that count_of would take. The second Connected
    // comes from the third ticket request, after the refused one.
    ASSERT_TRUE(events->wait([&] {
        return std::count(events->events.begin(), events->events.end(),
                          WsEvent{WsEvent::Connected{}}) == 2;
    }));
    // One Disconnected for the closed connection; the refused ticket after it adds none, as no
    // connection was lost.
    EXPECT_EQ(events->count_of(WsEvent{WsEvent::Disconnected{}}), 1u);
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "WS: server closed connection"));
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                              "WS: failed to get ticket: Network error: WS ticket request returned "
                              "status 401 Unauthorized, retrying in 2s"));
    // The client may report the handshake before the service has counted it.
    server.wait_until([&](Service& s) { return s.ws_peer(session.device_id).connections >= 2; });
    EXPECT_EQ(server.ws_peer(session.device_id).connections, 2u);
}

// A service that accepts and at once closes gets no faster reconnects (each with a
// ticket request carrying the bearer) than one that refuses: only a connection that
// stayed up a minute starts the waits afresh.
TEST_F(WsClientTest, OnlyAConnectionThatStayedUpResetsTheBackOff) {
    set_token(session.access_token);
    // The fifth wait lasts: no sixth ticket.
    sleeps->hold_after = 4;
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    const auto connected = WsEvent{WsEvent::Connected{}};
    for (std::size_t n = 1; n <= 5; ++n) {
        // The client took the n-th connection's start time, and the service holds it.
        ASSERT_TRUE(events->wait([&] {
            return std::count(events->events.begin(), events->events.end(), connected) ==
                   static_cast<std::ptrdiff_t>(n);
        })) << n;
        ASSERT_TRUE(server.wait_until([&](Service& s) {
            const auto peer = s.ws_peer(session.device_id);
            return peer.connections == n && peer.connected;
        })) << n;
        // The fourth stays up a minute.
        if (n == 4) clock->advance(60s);
        ASSERT_TRUE(server.ws_close(session.device_id)) << n;
    }
    ASSERT_TRUE(sleeps->wait_count(5));
    // Connections 1 to 3 end at once, so the waits double: 1, 2, 4. The fourth lasted 60 s on the
    // fake clock, so its loss starts again at 1, and the short fifth one doubles that to 2.
    const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 1s, 2s};
    EXPECT_EQ(sleeps->taken(), expected);
    EXPECT_EQ(server.count(Route::WsTicket), 5u);
}

TEST_F(WsClientTest, RefusedTicketsBackOffExponentiallyToSixtySeconds) {
    set_token(session.access_token);
    // Eight refusals make eight waits, and the ninth ticket request gets the service's real answer
    // and connects.
    server.inject(Route::WsTicket, status_answer(401), 8);
    common::LogCapture logs;
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(server.wait_ws_connected(session.device_id));
    using std::chrono::milliseconds;
    // Each wait doubles the one before until 32 s; the next would be 64 s and is cut to 60 s,
    // where it stays.
    const std::vector<milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    EXPECT_EQ(sleeps->taken(), expected);
    EXPECT_EQ(server.count(Route::WsTicket), 9u);
    for (const char* delay : {"1s", "2s", "4s", "8s", "16s", "32s", "60s"}) {
        EXPECT_TRUE(logs.contains_substring(std::string("retrying in ") + delay)) << delay;
    }
    (void)events;
}

TEST_F(WsClientTest, WithoutATokenWaitsFiveSecondsAndSendsNothing) {
    // Three sleeps return and the fourth is held, which stops the loop at exactly four recorded
    // delays. Otherwise it would keep adding to the list being compared.
    sleeps->hold_after = 3;
    common::LogCapture logs;
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(sleeps->wait_count(4));
    // The wait for a token stays at 5 s each time and does not double, unlike the wait after a
    // failure.
    EXPECT_EQ(sleeps->taken(), (std::vector<std::chrono::milliseconds>(4, 5s)));
    EXPECT_EQ(server.count(Route::WsTicket), 0u);
    EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "WS: no token available, waiting..."));
    (void)events;
}

TEST_F(WsClientTest, BadTicketAnswersAreRetriedWithTheirTexts) {
    set_token(session.access_token);
    // Both answers have status 200, so success depends on the body too: the first is not JSON, the
    // second is JSON without the ticket. The third request is answered normally.
    server.inject(Route::WsTicket, status_answer(200, "<html>"));
    server.inject(Route::WsTicket, status_answer(200, R"({"other":1})"));
    common::LogCapture logs;
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(server.wait_ws_connected(session.device_id));
    EXPECT_TRUE(
        logs.contains_substring("WS: failed to get ticket: Network error: WS ticket parse "
                                "error: "));
    // This is the second failure in a row, hence 2 s: a bad body moves the back-off on just as a
    // refused status does.
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                              "WS: failed to get ticket: Network error: WS ticket response missing "
                              "'ticket' field, retrying in 2s"));
    (void)events;
}

TEST_F(WsClientTest, DisconnectAbortsWithoutFurtherEventsAndClosesTheChannel) {
    // Disconnecting a client that was not connected, even twice, has to be harmless.
    WsClient idle(options());
    idle.disconnect();
    idle.disconnect();
    EXPECT_FALSE(idle.connected());

    set_token(session.access_token);
    client = std::make_unique<WsClient>(options());
    auto events = start(*client);
    ASSERT_TRUE(server.wait_ws_connected(session.device_id));
    ASSERT_TRUE(events->wait([&] { return !events->events.empty(); }));
    client->disconnect();
    EXPECT_FALSE(client->connected());
    ASSERT_TRUE(events->wait([&] { return events->closed; }));
    // A disconnect asked for by the program sends no Disconnected event; the listener learns of it
    // through the closed channel alone.
    EXPECT_EQ(events->events, std::vector<WsEvent>{WsEvent{WsEvent::Connected{}}});
    ASSERT_TRUE(
        server.wait_until([&](Service& s) { return !s.ws_peer(session.device_id).connected; }));
    client->disconnect();
}

// A sender whose first event stays inside send until the test lets it go (or half
// a second has passed), so that a disconnect comes while that event is on its way.
// It notes whether the event got through before the disconnect had returned.
struct HeldSend {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool disconnect_returned = false;
    // Empty until the first event has passed the hold, so the test can tell an event that did not
    // get through from one that came too late.
    std::optional<bool> delivered_before_return;
};

// Wraps a RecordingSender, so events still reach the log, and destroying this sender destroys
// inner_, which marks the log closed.
class HeldSender final : public core::sync::WsEventSender {
public:
    HeldSender(std::shared_ptr<EventLog> log, std::shared_ptr<HeldSend> held)
        : inner_(std::move(log)), held_(std::move(held)) {}
    void send(WsEvent event) override {
        {
            std::unique_lock lock(held_->mutex);
            if (!held_->entered) {
                held_->entered = true;
                held_->changed.notify_all();
                // When disconnect waits for this send, released cannot be set in time, because the
                // test sets it only after disconnect returns. The 500 ms limit breaks that circle:
                // the wait runs out with disconnect_returned still false, and true is noted. If
                // disconnect returned early, the test would set both flags and false would be
                // noted.
                held_->changed.wait_for(lock, 500ms, [&] { return held_->released; });
                held_->delivered_before_return = !held_->disconnect_returned;
            }
        }
        inner_.send(std::move(event));
    }

private:
    RecordingSender inner_;
    std::shared_ptr<HeldSend> held_;
};

TEST_F(WsClientTest, AnEventOnItsWayArrivesBeforeDisconnectReturnsAndNoneAfter) {
    set_token(session.access_token);
    client = std::make_unique<WsClient>(options());
    auto events = std::make_shared<EventLog>();
    auto held = std::make_shared<HeldSend>();
    client->connect(
        {io.get_executor(), &pool, transport}, server.ws_url(),
        [this]() -> std::optional<common::SecretString> {
            std::lock_guard lock(token_mutex);
            return token;
        },
        std::make_unique<HeldSender>(events, held));
    {
        // Disconnect must not start until the sender is inside send, otherwise there would be no
        // event on its way to test.
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->entered; }));
    }
    client->disconnect();
    {
        // Both flags change under one lock, so a sender woken by released also sees that
        // disconnect has returned.
        std::lock_guard lock(held->mutex);
        held->disconnect_returned = true;
        held->released = true;
        held->changed.notify_all();
    }
    ASSERT_TRUE(events->wait([&] { return events->closed; }));
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->delivered_before_return, std::optional<bool>(true));
    EXPECT_EQ(events->events, std::vector<WsEvent>{WsEvent{WsEvent::Connected{}}});
}

TEST_F(WsClientTest, ConnectReplacesTheRunningTask) {
    set_token(session.access_token);
    client = std::make_unique<WsClient>(options());
    auto first = start(*client);
    ASSERT_TRUE(first->wait([&] { return !first->events.empty(); }));
    // The same client connects again without a disconnect in between. The first log must close,
    // and the new sender must get a Connected of its own.
    auto second = start(*client);
    ASSERT_TRUE(first->wait([&] { return first->closed; }));
    ASSERT_TRUE(second->wait([&] { return !second->events.empty(); }));
    EXPECT_EQ(second->events.front(), WsEvent{WsEvent::Connected{}});
    // The client may report the handshake before the service has counted it.
    server.wait_until([&](Service& s) { return s.ws_peer(session.device_id).connections >= 2; });
    EXPECT_EQ(server.ws_peer(session.device_id).connections, 2u);
}

// On exit the program closes its client, and the runtime the tasks ran on goes before
// the client does: a connect after the close (a sign-in finishing just then) must start
// nothing and leave nothing bound to that runtime.
TEST_F(WsClientTest, CloseEndsTheConnectionAndALaterConnectStartsNothing) {
    set_token(session.access_token);
    client = std::make_unique<WsClient>(options());
    auto first = start(*client);
    ASSERT_TRUE(first->wait([&] { return !first->events.empty(); }));
    client->close();
    EXPECT_FALSE(client->connected());
    ASSERT_TRUE(first->wait([&] { return first->closed; }));

    auto late = std::make_shared<EventLog>();
    {
        // This runtime lives only for the block, so anything the late connect left behind would
        // outlast the io_context it was bound to.
        asio::io_context gone;
        client->connect(
            {gone.get_executor(), &pool, transport}, server.ws_url(),
            [] { return std::optional<common::SecretString>(); },
            std::make_unique<RecordingSender>(late));
    }
    // A timeout of zero checks the predicate without waiting: the sender must already be destroyed
    // by the time connect has returned.
    EXPECT_TRUE(late->wait([&] { return late->closed; }, 0ms)) << "the late sender is dropped";
    EXPECT_FALSE(client->connected());
    // A task left bound to `gone` would free its strand after the strand's service here,
    // which the address sanitizer reports.
    client.reset();
    EXPECT_TRUE(late->events.empty());
    // The client may report the handshake before the service has counted it.
    server.wait_until([&](Service& s) { return s.ws_peer(session.device_id).connections >= 1; });
    EXPECT_EQ(server.ws_peer(session.device_id).connections, 1u);
}

TEST_F(WsClientTest, PlainTextOnlyToThisComputer) {
    WsClientOptions o = options();
    // A canned ticket replaces the request to the service, so the attempt gets as far as the
    // connect step whatever the service would say.
    o.fetch_ticket = [](const std::string&,
                        const common::SecretString&) -> core::CoreResult<common::SecretString> {
        return common::SecretString("t");
    };
    // Holds the first sleep, so there is exactly one attempt and one set of events to compare.
    sleeps->hold_after = 0;
    set_token(session.access_token);
    common::LogCapture logs;
    client = std::make_unique<WsClient>(o);
    auto events = start(*client, "ws://192.0.2.1:80/api/v1/ws");
    ASSERT_TRUE(sleeps->wait_count(1));
    EXPECT_TRUE(
        logs.contains_substring("WS: connection error: Network error: WS connect failed: refusing "
                                "plain http to 192.0.2.1"));
    ASSERT_TRUE(events->wait([&] { return !events->events.empty(); }));
    // Disconnected arrives without a Connected before it: a failure after the ticket was obtained
    // is reported, unlike a refused ticket.
    EXPECT_EQ(events->events, std::vector<WsEvent>{WsEvent{WsEvent::Disconnected{}}});
}

TEST_F(WsClientTest, SilentConnectionIsReplacedAfterTheIdleTimeout) {
    WsClientOptions o = options();
    o.read_idle_timeout = 300ms;  // the server sends no ping here
    sleeps->hold_after = 0;
    set_token(session.access_token);
    common::LogCapture logs;
    client = std::make_unique<WsClient>(o);
    auto events = start(*client);
    ASSERT_TRUE(sleeps->wait_count(1));
    EXPECT_TRUE(logs.contains_substring("WS: connection error: Network error: WS error: "));
    EXPECT_EQ(events->count_of(WsEvent{WsEvent::Connected{}}), 1u);
    // Read as soon as the first sleep has been asked for, so the event has to be sent before the
    // wait begins. The held sleep keeps a second connection from adding to either count.
    EXPECT_EQ(events->count_of(WsEvent{WsEvent::Disconnected{}}), 1u);
}

// The service's own keep-alive is what keeps a quiet client connected: its
// pings come well within the client's idle time-out, and the client answers them.
TEST(WsKeepAlive, TheServicesPingsHoldAQuietClientsConnection) {
    // These check the defaults. Two ping intervals must fit into the client's idle time-out, which
    // leaves room for one ping to go missing, and the service must not give up on a client sooner
    // than the client would give up on it.
    EXPECT_GT(ServiceOptions{}.ws_ping_interval.count(), 0);
    EXPECT_LE(ServiceOptions{}.ws_ping_interval * 2, core::sync::kWsReadIdleTimeout);
    EXPECT_GE(ServiceOptions{}.ws_idle_timeout, core::sync::kWsReadIdleTimeout);

    ServiceOptions service_options;
    // Idle times twenty and thirty pings long, so that a late ping on a loaded machine is
    // not taken for silence.
    service_options.ws_ping_interval = 50ms;
    service_options.ws_idle_timeout = 1500ms;
    TestServer server(service_options);
    AccountSpec spec;
    spec.email = kEmail;
    spec.auth_hash = kHash;
    ASSERT_TRUE(server.create_account(spec));
    const auto session = server.create_device(kEmail);
    ASSERT_TRUE(session);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool{1};
    std::thread runner([&] { io.run(); });
    WsClientOptions options;
    options.read_idle_timeout = 1000ms;
    // Real time is used here, because the pings and idle time-outs under test run on it; the
    // fixture's clock moves only when told to.
    options.clock = std::make_shared<common::SystemClock>();
    auto log = std::make_shared<EventLog>();
    const core::rest::SharedTransport transport = std::make_shared<core::rest::CurlTransport>(
        core::rest::CurlTransport::Options{.timeout = core::rest::kRuntimeTimeout});
    auto client = std::make_unique<WsClient>(options);
    client->connect(
        {io.get_executor(), &pool, transport}, server.ws_url(),
        [token = session->access_token]() -> std::optional<common::SecretString> {
            return common::SecretString(token);
        },
        std::make_unique<RecordingSender>(log));
    // Several idle times of both sides pass with nothing but the keep-alive.
    ASSERT_TRUE(server.wait_until(
        [&](Service& s) { return s.ws_peer(session->device_id).texts_received.size() >= 60; },
        std::chrono::seconds(60)));
    EXPECT_EQ(log->count_of(WsEvent{WsEvent::Connected{}}), 1u);
    EXPECT_EQ(log->count_of(WsEvent{WsEvent::Disconnected{}}), 0u);
    EXPECT_EQ(server.ws_peer(session->device_id).connections, 1u);
    // The same order as the fixture's TearDown: the client ends while its thread still runs, then
    // the io_context stops and the thread is joined.
    client.reset();
    work.reset();
    io.stop();
    runner.join();
}

}  // namespace ws_client_test
}  // namespace
}  // namespace corvane::cloud
