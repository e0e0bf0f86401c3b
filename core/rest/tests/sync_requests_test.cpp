// The sync engine's requests and their own error texts.
#include "core/rest/sync.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/tests/scripted_server.hpp"

namespace corvane::core::rest {
namespace {
namespace sync_requests_test {

using testing::ScriptedServer;
namespace sp = sync_protocol;

// Runs pull_page, push and request_ws_ticket through a real CurlTransport against a loopback
// server, and checks both what arrived on the wire and what the caller got back. Each call needs
// its answer queued beforehand, because the server replies 404 once its queue is empty; the
// recorded request is then read with last_request(). Failures are pinned down to their exact
// wording, so a changed message breaks these tests. The URL conversions are checked on strings
// alone, without a server.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The id equals kId and the revision is 4; the paging test expects both in its second URL, so
// change them together.
const std::string kItem =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1],"revision":4,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"folder_id":null,"favorite":false})";

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests never
// carry over. Members are destroyed in reverse order, so the client goes before the server it
// talks to.
class SyncRequests : public ::testing::Test {
protected:
    std::string base() const { return server.origin() + "/api/v1"; }

    ScriptedServer server;
    CurlTransport client{{.timeout = kRuntimeTimeout}};
};

// Both pages ask for since_revision=3; only the after_ pair moves the second request forward. With
// no cursor the URL ends at limit=500.
TEST_F(SyncRequests, PullPagesCarryTheCursorFromTheSecondPageOn) {
    server.answer_json(
        200, R"({"items":[)" + kItem + R"(],"folders":[],"current_revision":9,"has_more":true})");
    auto first = pull_page(client, base(), "tok", 3, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(server.last_request().target, "/api/v1/sync?since_revision=3&limit=500");
    EXPECT_EQ(server.last_request().header("authorization"), "Bearer tok");

    // has_more is left out here on purpose for the check below: an answer without it reads as the
    // last page.
    server.answer_json(200, R"({"items":[],"folders":[],"current_revision":9})");
    // The cursor comes from the page's last item (revision 4), not from current_revision, which is
    // 9. back() needs a non-empty list, which kItem provides.
    const PullCursor cursor{.revision = first->items.back().revision, .id = first->items.back().id};
    auto second = pull_page(client, base(), "tok", 3, cursor);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_more);
    EXPECT_EQ(
        server.last_request().target,
        std::string("/api/v1/sync?since_revision=3&limit=500&after_revision=4&after_id=") + kId);
}

// The generation argument, 1, travels as a header and not in the body. An empty request still
// writes out both of its lists.
TEST_F(SyncRequests, PushSendsTheKeyGeneration) {
    server.answer_json(200, R"({"accepted":[],"conflicts":[],"new_revision":10})");
    auto pushed = push(client, base(), "tok", 1, sp::SyncPushRequest{});
    ASSERT_TRUE(pushed) << pushed.error().message;
    const auto request = server.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/sync");
    EXPECT_EQ(request.header("x-key-generation"), "1");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, R"({"changes":[],"folder_changes":[]})");
}

// One canned answer and what both calls must make of it. The failure is shared, but the messages
// are separate because a pull quotes the answer's body after the status while a push stops at the
// status. The kind is compared for the pull only.
struct FailureCase {
    const char* name;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    EndpointFailure failure;
    std::string pull_message;
    std::string push_message;
    CoreError::Kind kind;
};

TEST_F(SyncRequests, FailuresOfPullAndPush) {
    // A 409 counts as a key generation mismatch only when x-error-code has exactly that value;
    // with another code or none it is a plain status failure. An empty body leaves the pull text
    // ending in ": ", and 5000 characters are cut to 200 plus "...". Decode errors point at the
    // closing brace: {"items":[]} is 12 characters long, hence column 12.
    const FailureCase cases[] = {
        {"401",
         401,
         {},
         "",
         EndpointFailure::AuthExpired,
         "Auth expired",
         "Auth expired",
         CoreError::Kind::AuthExpired},
        {"409 with the header",
         409,
         {{"x-error-code", "key_generation_mismatch"}},
         "",
         EndpointFailure::KeyGenerationMismatch,
         "Key generation mismatch",
         "Key generation mismatch",
         CoreError::Kind::KeyGenerationMismatch},
        {"409 without the header",
         409,
         {},
         "busy",
         EndpointFailure::Status,
         "Sync pull HTTP 409 Conflict: busy",
         "Sync push HTTP 409 Conflict",
         CoreError::Kind::Other},
        {"409 with another code",
         409,
         {{"x-error-code", "other"}},
         "",
         EndpointFailure::Status,
         "Sync pull HTTP 409 Conflict: ",
         "Sync push HTTP 409 Conflict",
         CoreError::Kind::Other},
        {"500 with a text",
         500,
         {},
         "down for repair",
         EndpointFailure::Status,
         "Sync pull HTTP 500 Internal Server Error: down for repair",
         "Sync push HTTP 500 Internal Server Error",
         CoreError::Kind::Other},
        {"500 with a long text, cut",
         500,
         {},
         std::string(5000, 'z'),
         EndpointFailure::Status,
         "Sync pull HTTP 500 Internal Server Error: " + std::string(200, 'z') + "...",
         "Sync push HTTP 500 Internal Server Error",
         CoreError::Kind::Other},
        {"2xx that does not decode",
         200,
         {},
         R"({"items":[]})",
         EndpointFailure::Decode,
         "Sync pull parse failed: missing field `folders` at line 1 column 12",
         "Sync push parse failed: missing field `conflicts` at line 1 column 15",
         CoreError::Kind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        // The push answer is read with the same fault: its first required list missing.
        server.answer(c.status, body, c.headers);
        auto pulled = pull_page(client, base(), "tok", 0, std::nullopt);
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().failure, c.failure);
        EXPECT_EQ(pulled.error().message, c.pull_message);
        EXPECT_EQ(pulled.error().error.kind(), c.kind);
        // For the other kinds only the kind is compared, not the error's own text.
        if (c.kind == CoreError::Kind::Other) {
            EXPECT_EQ(pulled.error().error.message(), c.pull_message);
        }

        // A push requires different lists, so the body is swapped for one lacking `conflicts`; its
        // closing brace is character 15, matching the expected column.
        if (c.failure == EndpointFailure::Decode) body = R"({"accepted":[]})";
        // The pull used up the first answer, so the push needs its own.
        server.answer(c.status, body, c.headers);
        auto pushed = push(client, base(), "tok", 2, sp::SyncPushRequest{});
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().failure, c.failure);
        EXPECT_EQ(pushed.error().message, c.push_message);
    }
}

TEST_F(SyncRequests, TransportFailuresKeepTheirOwnTexts) {
    std::string closed;
    {
        // The inner scope destroys this server before any call, leaving an address that was just
        // in use but no longer answers. The origin is copied out first.
        ScriptedServer gone;
        closed = gone.origin() + "/api/v1";
    }
    auto pulled = pull_page(client, closed, "tok", 0, std::nullopt);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().failure, EndpointFailure::Transport);
    // Only the start is compared, since the URL that follows holds a port that can differ between
    // runs.
    EXPECT_TRUE(
        pulled.error().message.starts_with("Sync pull failed: error sending request for url ("));
    EXPECT_EQ(pulled.error().error, CoreError::network(pulled.error().message));

    auto pushed = push(client, closed, "tok", 1, sp::SyncPushRequest{});
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().message.starts_with("Sync push failed: "));

    auto ticket = request_ws_ticket(client, closed + "/auth/ws-ticket", "tok");
    ASSERT_FALSE(ticket);
    EXPECT_TRUE(ticket.error().message.starts_with("WS ticket request failed: "));
}

// ws_url turns https into wss and http into ws, then appends /ws; ws_ticket_url undoes both and
// appends the ticket path.
TEST(WsUrls, TheTicketURLIsTheBaseFollowedByItsPath) {
    EXPECT_EQ(ws_url("https://cloud.example.com/api/v1"), "wss://cloud.example.com/api/v1/ws");
    EXPECT_EQ(ws_url("http://127.0.0.1:47821/api/v1"), "ws://127.0.0.1:47821/api/v1/ws");
    // The last base has "/ws" inside its path as well, so removing the first match instead of the
    // final segment would damage it.
    for (const char* base : {"https://cloud.example.com/api/v1", "http://127.0.0.1:47821/api/v1",
                             "https://h/wsapi/api/v1"}) {
        EXPECT_EQ(ws_ticket_url(ws_url(base)), std::string(base) + "/auth/ws-ticket") << base;
    }
}

TEST_F(SyncRequests, WsTicket) {
    const std::string url = base() + "/auth/ws-ticket";
    server.answer_json(200, R"({"ticket":"abc"})");
    auto ticket = request_ws_ticket(client, url, "tok");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->ticket.view(), "abc");
    EXPECT_EQ(server.last_request().method, "POST");
    EXPECT_EQ(server.last_request().header("authorization"), "Bearer tok");
    EXPECT_EQ(server.last_request().body, "");

    // An empty ticket string still counts as success; only a missing or non-string field is
    // rejected.
    server.answer_json(200, R"({"ticket":""})");
    EXPECT_TRUE(request_ws_ticket(client, url, "tok"));

    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // The 401 body holds a well-formed ticket to show that the status decides before the body is
    // used. Text that isn't JSON gets a parse error, while valid JSON with no ticket, or with a
    // number in its place, gets the missing-field message.
    const Case cases[] = {
        {401, R"({"ticket":"not read"})", "WS ticket request returned status 401 Unauthorized"},
        {200, "not json", "WS ticket parse error: "},
        {200, R"({"other":1})", "WS ticket response missing 'ticket' field"},
        {200, R"({"ticket":5})", "WS ticket response missing 'ticket' field"},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        auto failed = request_ws_ticket(client, url, "tok");
        ASSERT_FALSE(failed) << c.body;
        // A prefix is enough here, as the parse error goes on with details after the colon.
        EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
    }
}

}  // namespace sync_requests_test
}  // namespace
}  // namespace corvane::core::rest
