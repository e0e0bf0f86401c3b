// The notice channel: one-time tickets, notices to the other devices of an
// account, revocation and deletion notices, ping and pong, and the frame controls.
#include <gtest/gtest.h>

#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace ws_test {

using std::chrono::seconds;

// Uses EXPECT because ASSERT cannot return from a function that has a value to give; a failed
// request is recorded and the test goes on.
std::string ticket(std::uint16_t port, const std::string& access) {
    const auto reply = send(port, "POST", "/auth/ws-ticket", {}, bearer(access));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().value("ticket", "");
}

// Gives JSON null when no message came, and the raw payload as a JSON string when it does not
// parse, so a plain marker can be compared with Json("marker").
Json next_json(WsClient& client) {
    auto message = client.read();
    if (!message) return Json(nullptr);
    auto parsed = common::json::parse(message->payload);
    return parsed ? *parsed : Json(message->payload);
}

// One account signed in on two devices, each with its own open connection. Tests call start()
// themselves, rather than SetUp doing it, so that they can choose the service options before the
// server exists.
class Notices : public ::testing::Test {
protected:
    void start(ServiceOptions options = {}) {
        server = std::make_unique<TestServer>(std::move(options));
        register_account(server->port(), "ann@example.com");
        a = sign_in(server->port(), "ann@example.com");
        b = sign_in(server->port(), "ann@example.com");
        connect(ws_a, a);
        connect(ws_b, b);
    }
    void connect(WsClient& client, const SignedIn& session) {
        ASSERT_EQ(client.connect(server->port(),
                                 "/ws?ticket=" + ticket(server->port(), session.access_token)),
                  101u);
        // The 101 shows only that the client's side is open. Waiting for the server's side lets a
        // test send to this device as soon as start() returns.
        ASSERT_TRUE(server->wait_ws_connected(*common::Uuid::parse(session.device_id)));
    }
    common::Uuid id(const SignedIn& session) { return *common::Uuid::parse(session.device_id); }

    // Declared before the clients, so it is destroyed after them: members go in reverse order, and
    // the clients' sockets close while the server still exists.
    std::unique_ptr<TestServer> server;
    SignedIn a;
    SignedIn b;
    WsClient ws_a;
    WsClient ws_b;
};

TEST_F(Notices, TicketsOpenOneConnectionAndExpire) {
    start();
    const std::string once = ticket(server->port(), a.access_token);
    WsClient first;
    EXPECT_EQ(first.connect(server->port(), "/ws?ticket=" + once), 101u);
    WsClient second;
    // The first connection is still open here, so it is the use of the ticket that spends it, not
    // the end of the connection.
    EXPECT_EQ(second.connect(server->port(), "/ws?ticket=" + once), 401u);

    const std::string late = ticket(server->port(), a.access_token);
    // Moves the server's clock instead of sleeping. The ticket was never used, so its age is the
    // only reason left for the refusal.
    server->advance_time(seconds(30));
    WsClient third;
    EXPECT_EQ(third.connect(server->port(), "/ws?ticket=" + late), 401u);
    // A missing, an empty and an unknown ticket get the same status as a spent or expired one.
    for (const char* target : {"/ws", "/ws?ticket=", "/ws?ticket=0123"}) {
        WsClient refused;
        EXPECT_EQ(refused.connect(server->port(), target), 401u) << target;
    }
    EXPECT_EQ(send(server->port(), "POST", "/auth/ws-ticket").status, 401u);
}

TEST_F(Notices, ADeviceHoldsAFewUnusedTicketsAtMost) {
    start();
    std::vector<std::string> tickets;
    // The bound is inclusive, so this draws one ticket more than the cap: with a cap of 4, i runs
    // from 0 to 4 and gives five. The ticket B used in start() is already spent and takes no
    // place; if it did, tickets[1] would be pushed out as well.
    for (std::size_t i = 0; i <= kUnusedTicketsPerDevice; ++i)
        tickets.push_back(ticket(server->port(), b.access_token));
    // One more than a device may hold: the oldest is gone, the next one works.
    WsClient oldest;
    EXPECT_EQ(oldest.connect(server->port(), "/ws?ticket=" + tickets[0]), 401u);
    WsClient next;
    EXPECT_EQ(next.connect(server->port(), "/ws?ticket=" + tickets[1]), 101u);
    // Another device's tickets are its own.
    WsClient other;
    EXPECT_EQ(other.connect(server->port(), "/ws?ticket=" + ticket(server->port(), a.access_token)),
              101u);
}

TEST_F(Notices, APushIsAnnouncedToTheOtherDevicesOnly) {
    start();
    ASSERT_EQ(
        push(server->port(), a.access_token, push_body({{item_json(uuid_text(1)), 0}})).status,
        200u);
    // The pushed item makes the account's first revision, and B is told the number only, not the
    // item.
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "sync_notify"}, {"revision", 1}}));
    // Frames on one connection keep their order: had A been told, the notice
    // would come before this marker.
    ASSERT_TRUE(server->ws_send_text(id(a), "marker"));
    EXPECT_EQ(next_json(ws_a), Json("marker"));
    // A push that changes nothing announces nothing.
    ASSERT_EQ(push(server->port(), a.access_token, push_body({})).status, 200u);
    // The same marker method for B: a notice for the empty push would be read before "after".
    ASSERT_TRUE(server->ws_send_text(id(b), "after"));
    EXPECT_EQ(next_json(ws_b), Json("after"));
    // Writes of another device reach every device.
    ASSERT_EQ(server->write_as_other_device("ann@example.com", {stored_item(uuid_text(2))}), 2);
    // Both devices are told, as neither of them made this write. The revision is 2, not 3, because
    // the empty push used none up.
    EXPECT_EQ(next_json(ws_a), (Json{{"type", "sync_notify"}, {"revision", 2}}));
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "sync_notify"}, {"revision", 2}}));
}

TEST_F(Notices, ThePusherIsToldTooWhenAsked) {
    ServiceOptions options;
    // Must be set before start(), which hands the options to the server. Without it the pusher
    // hears nothing, as the test above shows with its marker.
    options.notify_pusher = true;
    start(options);
    ASSERT_EQ(
        push(server->port(), a.access_token, push_body({{item_json(uuid_text(1)), 0}})).status,
        200u);
    EXPECT_EQ(next_json(ws_a), (Json{{"type", "sync_notify"}, {"revision", 1}}));
}

TEST_F(Notices, ARevokedDeviceIsToldAndDisconnected) {
    start();
    ASSERT_EQ(
        send(server->port(), "DELETE", "/auth/devices/" + b.device_id, {}, bearer(a.access_token))
            .status,
        204u);
    // The notice must come before the Close, so that the device learns why it is cut off. The next
    // read then finds no further message, and Closed tells an orderly end from a dropped
    // connection or a timeout.
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "device_revoked"}}));
    EXPECT_FALSE(ws_b.read());
    EXPECT_EQ(ws_b.end(), WsEnd::Closed);
    // Revocation reaches past the channel: the access token B already holds stops working, so B
    // cannot draw a ticket to come back either.
    EXPECT_EQ(send(server->port(), "GET", "/auth/devices", {}, bearer(b.access_token)).status,
              401u);
    EXPECT_EQ(send(server->port(), "POST", "/auth/ws-ticket", {}, bearer(b.access_token)).status,
              401u);
}

TEST_F(Notices, AReplayedRefreshTokenRevokesItsDeviceOnTheChannelToo) {
    start();
    // Kept as one string so that the very same refresh token is sent twice: the first use rotates
    // it, the second is the replay.
    const auto body = common::json::dump(Json{{"refresh_token", b.refresh_token}});
    const auto rotated = send(server->port(), "POST", "/auth/refresh", body);
    ASSERT_EQ(rotated.status, 200u);
    // The answer arrived (its access token is in use), so the replay is a second holder.
    const auto access = rotated.json()["access_token"].get<std::string>();
    ASSERT_EQ(send(server->port(), "GET", "/auth/devices", {}, bearer(access)).status, 200u);
    ASSERT_EQ(send(server->port(), "POST", "/auth/refresh", body).status, 401u);
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "device_revoked"}}));
    EXPECT_FALSE(ws_b.read());
    EXPECT_EQ(ws_b.end(), WsEnd::Closed);
}

TEST_F(Notices, DeletingTheAccountLogsTheOtherDevicesOut) {
    start();
    ASSERT_EQ(send(server->port(), "DELETE", "/auth/account", {}, bearer(a.access_token)).status,
              204u);
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "force_logout"}, {"reason", "account_deleted"}}));
    EXPECT_FALSE(ws_b.read());
    EXPECT_EQ(ws_b.end(), WsEnd::Closed);
    // A asked for the deletion and gets no force_logout: its first read already finds the
    // connection closed.
    EXPECT_FALSE(ws_a.read());
    EXPECT_EQ(ws_a.end(), WsEnd::Closed);
}

// Covers two separate kinds of ping: a JSON text message, which the test answers by hand, and a
// WebSocket control frame, which the client library answers by itself.
TEST_F(Notices, PongsAndPongFramesAreRecorded) {
    start();
    ASSERT_TRUE(server->ws_send_text(id(b), R"({"type":"ping"})"));
    EXPECT_EQ(next_json(ws_b), (Json{{"type", "ping"}}));
    ASSERT_TRUE(ws_b.send_text(R"({"type":"pong"})"));
    // The server handles the text on its own time, so its record is polled rather than read once.
    ASSERT_TRUE(server->wait_until([&](Service& s) {
        return s.ws_peer(id(b)).texts_received == std::vector<std::string>{R"({"type":"pong"})"};
    }));

    ASSERT_TRUE(server->ws_send_ping(id(b), "abc"));
    // The client handles control frames only during a read, and a ping alone does not complete
    // one. This text, sent after the ping, gives the read something to return once the ping has
    // been answered.
    ASSERT_TRUE(server->ws_send_text(id(b), "after the ping"));
    EXPECT_EQ(next_json(ws_b), Json("after the ping"));
    EXPECT_EQ(ws_b.pings_seen(), std::vector<std::string>{"abc"});
    ASSERT_TRUE(server->wait_until([&](Service& s) {
        return s.ws_peer(id(b)).pong_frames == std::vector<std::string>{"abc"};
    }));
}

TEST_F(Notices, KeepAlivePingsComeOnTheirInterval) {
    ServiceOptions options;
    options.ws_ping_interval = std::chrono::milliseconds(100);
    options.ws_ping_frames = true;
    start(options);
    const Json ping{{"type", "ping"}};
    EXPECT_EQ(next_json(ws_a), ping);
    ASSERT_TRUE(server->ws_send_text(id(a), "next"));
    // On a slow machine more pings may come before it; nothing else may.
    Json after = next_json(ws_a);
    // The limit keeps the test from running forever if "next" never comes; the check below then
    // fails because `after` is still a ping.
    for (int i = 0; i < 1000 && after == ping; ++i) after = next_json(ws_a);
    EXPECT_EQ(after, Json("next"));
    // With ws_ping_frames on, control frames are sent besides the JSON pings; the reads above
    // recorded them on the way.
    EXPECT_FALSE(ws_a.pings_seen().empty());
}

TEST_F(Notices, FramesCanBeSentRawAndConnectionsClosedOrCut) {
    start();
    // The length is passed because the data starts with a zero byte: built from the literal alone,
    // the string would be empty.
    ASSERT_TRUE(server->ws_send_binary(id(a), std::string("\x00\xff", 2)));
    auto binary = ws_a.read();
    ASSERT_TRUE(binary);
    EXPECT_FALSE(binary->text);
    EXPECT_EQ(binary->payload, std::string("\x00\xff", 2));
    ASSERT_TRUE(server->ws_send_text(id(a), "{not json"));
    EXPECT_EQ(ws_a.read()->payload, "{not json");

    ASSERT_TRUE(server->ws_close(id(a)));
    EXPECT_FALSE(ws_a.read());
    EXPECT_EQ(ws_a.end(), WsEnd::Closed);
    // Unlike ws_close, this ends the connection without a Close frame, which the client reports as
    // Dropped.
    ASSERT_TRUE(server->ws_drop(id(b)));
    EXPECT_FALSE(ws_b.read());
    EXPECT_EQ(ws_b.end(), WsEnd::Dropped);
    // The client can see the end before the server has updated its record, so both peers are
    // awaited; otherwise the send below could still find A connected.
    ASSERT_TRUE(server->wait_until(
        [&](Service& s) { return !s.ws_peer(id(a)).connected && !s.ws_peer(id(b)).connected; }));
    EXPECT_FALSE(server->ws_send_text(id(a), "nobody"));
    // A new ticket opens a new connection for the same device.
    WsClient again;
    connect(again, a);
    // Counts connections over time, not those open now: the closed first one and this one make 2.
    EXPECT_EQ(server->ws_peer(id(a)).connections, 2u);
}

TEST_F(Notices, ASilentConnectionIsClosedAndAnAnsweringOneStays) {
    ServiceOptions options;
    options.ws_ping_interval = std::chrono::milliseconds(50);
    options.ws_idle_timeout = std::chrono::milliseconds(300);
    start(options);
    // B answers every ping, A none: A is gone after the idle time, B stays
    // well past it.
    const auto started = std::chrono::steady_clock::now();
    // 900 ms is three times the idle timeout, so B would have been closed if its pongs did not
    // count as activity.
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900)) {
        const auto message = ws_b.read(seconds(5));
        ASSERT_TRUE(message);
        ASSERT_EQ(message->payload, R"({"type":"ping"})");
        ASSERT_TRUE(ws_b.send_text(R"({"type":"pong"})"));
    }
    std::size_t pings = 0;
    // A was not read during the loop above, so the pings sent before its end are still waiting in
    // order. They are read first, and then the Close ends the loop.
    while (auto message = ws_a.read(seconds(5))) {
        EXPECT_EQ(message->payload, R"({"type":"ping"})");
        ++pings;
    }
    EXPECT_EQ(ws_a.end(), WsEnd::Closed);
    EXPECT_GE(pings, 1u);
    EXPECT_TRUE(server->wait_until([&](Service& s) { return !s.ws_peer(id(a)).connected; }));
    EXPECT_TRUE(server->ws_peer(id(b)).connected);
}

TEST_F(Notices, WithPingsOffASilentConnectionIsStillClosed) {
    ServiceOptions options;
    // Zero turns the pings off; the idle timeout runs without them.
    options.ws_ping_interval = std::chrono::milliseconds(0);
    options.ws_idle_timeout = std::chrono::milliseconds(200);
    start(options);
    // Nothing is sent to A, not even a ping, and A sends nothing: it is closed.
    EXPECT_FALSE(ws_a.read(seconds(5)));
    // A read that merely ran out of time would also give no message, so the end state is what
    // proves that the server closed the connection.
    EXPECT_EQ(ws_a.end(), WsEnd::Closed);
    EXPECT_TRUE(server->wait_until([&](Service& s) { return !s.ws_peer(id(a)).connected; }));
}

TEST_F(Notices, ADeviceKeepsItsNewestConnectionsOnly) {
    start();
    // A has one already; three more make four, one over the cap.
    std::vector<std::unique_ptr<WsClient>> more;
    for (int i = 0; i < 3; ++i) {
        // Held by pointer because WsClient can be neither copied nor moved, which a vector of
        // clients would need when it grows.
        more.push_back(std::make_unique<WsClient>());
        ASSERT_EQ(more.back()->connect(server->port(),
                                       "/ws?ticket=" + ticket(server->port(), a.access_token)),
                  101u);
    }
    // The oldest, the fixture's own, is closed; the newer ones stay.
    EXPECT_FALSE(ws_a.read());
    EXPECT_EQ(ws_a.end(), WsEnd::Closed);
    // `open` counts the connections A has now, `connections` all it has made: four were made and
    // one was closed, which leaves 3 and 4. B still has its one, so the cap is per device.
    ASSERT_TRUE(server->wait_until([&](Service& s) { return s.ws_peer(id(a)).open == 3; }));
    EXPECT_EQ(server->ws_peer(id(a)).connections, 4u);
    EXPECT_EQ(server->ws_peer(id(b)).open, 1u);
}

// A sink that keeps nothing: what the service keeps of a peer is the question.
struct NullSink final : NoticeSink {
    void send_text(std::string) override {}
    void send_binary(std::string) override {}
    void send_ping(std::string) override {}
    void close() override {}
    void drop() override {}
};

// Calls the service directly, with no server or socket, once in each mode. The 1000 texts of 1024
// bytes make about 1 MB that a peer's record would hold if texts were kept outside test mode,
// where a client could make it grow without end.
TEST(NoticePeers, WhatClientsSendIsKeptOnlyForTests) {
    for (const bool test_mode : {false, true}) {
        ServiceOptions options;
        options.test_mode = test_mode;
        auto service = Service::open(options, {});
        ASSERT_TRUE(service);
        const auto device = common::Uuid::new_v4();
        const auto sink = std::make_shared<NullSink>();
        const auto connection = (*service)->ws_opened(1, device, sink);
        for (int i = 0; i < 1000; ++i) {
            (*service)->ws_text_received(connection, std::string(1024, 'x'));
            (*service)->ws_pong_received(connection, "payload");
        }
        const auto peer = (*service)->ws_peer(device);
        EXPECT_EQ(peer.texts_received.size(), test_mode ? 1000u : 0u) << test_mode;
        EXPECT_EQ(peer.pong_frames.size(), test_mode ? 1000u : 0u) << test_mode;
        (*service)->ws_closed(connection);
    }
}

}  // namespace ws_test
}  // namespace
}  // namespace corvane::cloud::testing
