// What every route shares: bearer checks, unknown paths, the body limit, and the
// controls for injected, held and dropped answers and for request recording.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace http_test {

TEST(Http, EveryBearerRouteRefusesAMissingOrUnknownToken) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    const std::string device = "/auth/devices/" + session.device_id;
    const std::pair<const char*, std::string> routes[] = {
        {"GET", "/sync?since_revision=0&limit=500"},
        {"POST", "/sync"},
        {"POST", "/auth/ws-ticket"},
        {"GET", "/auth/devices"},
        {"PATCH", device},
        {"DELETE", device},
        {"GET", "/auth/account"},
        {"DELETE", "/auth/account"},
        {"POST", "/auth/resend-verification"},
        {"POST", "/auth/recovery/setup"},
    };
    const HeaderList refusals[] = {
        {},
        {{"Authorization", "Bearer " + std::string(64, 'f')}},
        {{"Authorization", "Basic " + session.access_token}},
        {{"Authorization", "Bearer"}},
        // The refresh token is no access token.
        {{"Authorization", "Bearer " + session.refresh_token}},
    };
    for (const auto& [method, target] : routes) {
        for (const auto& headers : refusals) {
            const auto reply = send(server.port(), method, target, "{}", headers);
            EXPECT_EQ(reply.status, 401u) << method << " " << target;
            EXPECT_EQ(reply.json(), (Json{{"message", "unauthorized"}})) << method << " " << target;
        }
    }
    // The scheme is case-insensitive.
    EXPECT_EQ(send(server.port(), "GET", "/auth/devices", {},
                   {{"Authorization", "bearer " + session.access_token}})
                  .status,
              200u);
    EXPECT_EQ(server.vault("ann@example.com")->revision, 0);
    EXPECT_EQ(server.devices("ann@example.com")->size(), 1u);
}

TEST(Http, UnknownPathsAndMethodsAreRefused) {
    TestServer server;
    EXPECT_EQ(send(server.port(), "GET", "/auth/nothing").status, 404u);
    EXPECT_EQ(send(server.port(), "GET", "/api/v2/auth/login", {}, {}, true).status, 404u);
    EXPECT_EQ(send(server.port(), "GET", "/auth/login/", {}, {}).status, 404u);
    EXPECT_EQ(send(server.port(), "GET", "/auth/login").status, 405u);
    EXPECT_EQ(send(server.port(), "PUT", "/sync").status, 405u);
    EXPECT_EQ(send(server.port(), "GET", "/ws").status, 400u);
}

TEST(Http, OversizeBodiesAreRefusedWith413AndNothingIsStored) {
    ServiceOptions options;
    options.max_body_bytes = 4096;
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    std::vector<std::pair<Json, std::int64_t>> changes;
    for (unsigned i = 0; i < 30; ++i) changes.emplace_back(item_json(uuid_text(i)), 0);
    const Json big = push_body(changes);
    ASSERT_GT(common::json::dump(big).size(), 4096u);
    const auto refused = push(server.port(), session.access_token, big);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.json(), (Json{{"message", "Request body too large"}}));
    EXPECT_EQ(server.vault("ann@example.com")->revision, 0);
    // A body within the limit goes through on a fresh connection.
    const auto small = push(server.port(), session.access_token, push_body({changes[0]}));
    EXPECT_EQ(small.status, 200u);
}

TEST(Injection, AnswersReplaceTheHandlerAndHeadersJoinTheRealAnswer) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    Injection not_json;
    not_json.body = "<html>not json</html>";
    not_json.content_type = "text/html";
    server.inject(Route::WsTicket, not_json);
    Injection missing;
    missing.body = R"({"other":1})";
    server.inject(Route::WsTicket, missing);
    Injection bad_gateway;
    bad_gateway.status = 502;
    server.inject(Route::RevokeDevice, bad_gateway, 2);

    auto reply = send(server.port(), "POST", "/auth/ws-ticket", {}, bearer(session.access_token));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "<html>not json</html>");
    EXPECT_EQ(reply.header("content-type"), "text/html");
    reply = send(server.port(), "POST", "/auth/ws-ticket", {}, bearer(session.access_token));
    EXPECT_EQ(reply.json(), (Json{{"other", 1}}));
    reply = send(server.port(), "POST", "/auth/ws-ticket", {}, bearer(session.access_token));
    EXPECT_TRUE(reply.json().contains("ticket"));

    const std::string target = "/auth/devices/" + session.device_id;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(send(server.port(), "DELETE", target, {}, bearer(session.access_token)).status,
                  502u);
    EXPECT_EQ(server.devices("ann@example.com")->size(), 1u);

    Injection extra;
    extra.headers = {{"x-extra", "1"}};
    server.inject(Route::GetAccount, extra);
    reply = send(server.port(), "GET", "/auth/account", {}, bearer(session.access_token));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("x-extra"), "1");
    EXPECT_TRUE(reply.json().contains("device_count"));
}

TEST(Injection, AHeldAnswerIsCommittedBeforeItIsReleased) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    auto gate = std::make_shared<Gate>();
    Injection held;
    held.gate = gate;
    server.inject(Route::Login, held);
    auto login =
        std::async(std::launch::async, [&] { return sign_in(server.port(), "ann@example.com"); });
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(10)));
    // The device exists while its answer waits.
    EXPECT_EQ(server.devices("ann@example.com")->size(), 1u);
    EXPECT_EQ(login.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate->release();
    const auto session = login.get();
    EXPECT_EQ(session.answer["key_generation"], 1);
    // A released gate holds nothing more.
    server.inject(Route::Login, held);
    EXPECT_EQ(sign_in(server.port(), "ann@example.com").answer["key_generation"], 1);
}

TEST(Injection, ADroppedAnswerStillCommitsAndDelaysStillAnswer) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    Injection dropped;
    dropped.drop_connection = true;
    server.inject(Route::SyncPush, dropped);
    const auto lost =
        push(server.port(), session.access_token, push_body({{item_json(uuid_text(1)), 0}}));
    EXPECT_EQ(lost.status, 0u);
    EXPECT_EQ(server.vault("ann@example.com")->items.size(), 1u);

    Injection slow;
    slow.delay = std::chrono::milliseconds(20);
    server.inject(Route::GetAccount, slow);
    EXPECT_EQ(send(server.port(), "GET", "/auth/account", {}, bearer(session.access_token)).status,
              200u);
}

TEST(Recording, RequestsAreKeptWithHeadersAndBodies) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    server.clear_requests();
    const Json body = push_body({{item_json(uuid_text(1)), 0}});
    ASSERT_EQ(push(server.port(), session.access_token, body, 1).status, 200u);
    ASSERT_EQ(pull(server.port(), session.access_token, 0, 500).status, 200u);
    EXPECT_EQ(send(server.port(), "GET", "/nowhere").status, 404u);
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    const auto header = [](const RecordedRequest& r, const std::string& name) {
        for (const auto& [key, value] : r.headers)
            if (key == name) return value;
        return std::string();
    };
    EXPECT_EQ(recorded[0].route, Route::SyncPush);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/api/v1/sync");
    EXPECT_EQ(header(recorded[0], "authorization"), "Bearer " + session.access_token);
    EXPECT_EQ(header(recorded[0], "x-key-generation"), "1");
    EXPECT_EQ(recorded[0].body, common::json::dump(body));
    EXPECT_EQ(recorded[1].route, Route::SyncPull);
    EXPECT_EQ(recorded[1].query, "since_revision=0&limit=500");
    EXPECT_FALSE(recorded[2].route);
    EXPECT_EQ(server.count(Route::SyncPush), 1u);
}

}  // namespace http_test
}  // namespace
}  // namespace corvane::cloud::testing
