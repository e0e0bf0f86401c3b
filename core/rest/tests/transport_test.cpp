// The libcurl transport's handling of a request's own headers, and the typed requests
// sent through any transport.
#include "core/rest/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/rest/api.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/sync.hpp"
#include "core/rest/tests/scripted_server.hpp"

namespace corvane::core::rest {
namespace {
namespace transport_test {

using testing::ScriptedServer;
using Value = common::json::Value;

// A transport that answers every request itself and keeps what it was sent.
class RecordingTransport final : public Transport {
public:
    std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const override {
        sent.push_back(request);
        if (fail) return std::unexpected(TransportError{"no route"});
        return answer;
    }
    mutable std::vector<HttpRequest> sent;
    HttpResponse answer;
    bool fail = false;
};

TEST(CurlTransport, ACallersOwnContentTypeIsSentOnceBesideTheBearer) {
    ScriptedServer server;
    const CurlTransport transport({.timeout = std::chrono::milliseconds(5000)});

    server.answer(200, R"({"a":1})", {{"X-Extra", "v"}});
    const HttpRequest request{.method = Method::Post,
                              .url = server.origin() + "/api/v1/x",
                              .bearer = common::SecretString("tok"),
                              .headers = {{"content-type", "application/json"}},
                              .body = std::vector<std::uint8_t>{'{', '}'},
                              .timeout = std::nullopt,
                              .max_body_bytes = std::nullopt};
    auto response = transport.send(request);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.view(), R"({"a":1})");
    EXPECT_EQ(response->header("x-extra"), "v");
    const auto recorded = server.last_request();
    EXPECT_EQ(recorded.header("authorization"), "Bearer tok");
    EXPECT_EQ(recorded.header_count("content-type"), 1u);
    EXPECT_EQ(recorded.header("content-type"), "application/json");
    EXPECT_EQ(recorded.body, "{}");

    // Typed requests keep the transport's rules: plain http elsewhere is refused.
    auto refused = get_json<Value>(transport, "http://cloud.example.com/api/v1/x", "t");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("https"), std::string::npos);
}

// The transport's own body limit and the request's: the smaller holds, and an answer
// over it is cut off and flagged rather than read whole.
TEST(CurlTransport, TheSmallerOfTheTwoBodyLimitsHolds) {
    struct Case {
        std::optional<std::size_t> request_limit;
        std::optional<std::size_t> transport_limit;
        bool too_large;
    };
    const std::string body(100, 'x');
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {100, std::nullopt, false},
        {99, std::nullopt, true},
        {std::nullopt, 99, true},
        {200, 99, true},
        {99, 200, true},
        {200, 100, false},
    };
    ScriptedServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "request " << c.request_limit.value_or(0)
                                          << ", transport " << c.transport_limit.value_or(0));
        const CurlTransport transport(
            {.timeout = std::chrono::milliseconds(5000), .max_body_bytes = c.transport_limit});
        server.answer(200, body);
        auto response = transport.send({.method = Method::Get,
                                        .url = server.origin() + "/api/v1/x",
                                        .bearer = std::nullopt,
                                        .headers = {},
                                        .body = {},
                                        .timeout = std::nullopt,
                                        .max_body_bytes = c.request_limit});
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body_too_large, c.too_large);
        if (c.too_large) {
            EXPECT_EQ(response->body_error, "response body too large");
            EXPECT_LT(response->body.size(), body.size());
        } else {
            EXPECT_EQ(response->body_error, std::nullopt);
            EXPECT_EQ(response->body.view(), body);
        }
    }
}

// A failure answer is read only as far as its head, whatever its size and the
// request's own limit, so that an error can never make the client hold and parse
// megabytes; a success answer keeps the request's limit.
TEST(CurlTransport, AFailureAnswerIsReadOnlyAsFarAsItsHead) {
    struct Case {
        std::uint16_t status;
        std::optional<std::size_t> request_limit;
        std::size_t expected_size;
    };
    const std::string body = "{\"message\":\"" + std::string(4 << 20, 'x') + "\"}";
    const Case cases[] = {
        {500, std::nullopt, kMaxErrorBodyBytes},
        {404, 64 << 20, kMaxErrorBodyBytes},
        {302, std::nullopt, kMaxErrorBodyBytes},
        {200, std::nullopt, body.size()},
    };
    ScriptedServer server;
    const CurlTransport transport({.timeout = std::chrono::milliseconds(5000)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.answer(c.status, body);
        auto response = transport.send({.method = Method::Get,
                                        .url = server.origin() + "/api/v1/sync",
                                        .bearer = std::nullopt,
                                        .headers = {},
                                        .body = {},
                                        .timeout = std::nullopt,
                                        .max_body_bytes = c.request_limit});
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body.size(), c.expected_size);
        EXPECT_TRUE(body.starts_with(response->body.view()));
        EXPECT_EQ(response->body_too_large, c.status != 200);
        EXPECT_EQ(response->body_error, std::nullopt);
    }
    // The typed requests still report the status, with the head of the text.
    server.answer(500, body);
    auto failed = get_json<Value>(transport, server.origin() + "/api/v1/x", "t");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("500 Internal Server Error: {\"message\":\"xxx"),
              std::string::npos);
    EXPECT_TRUE(failed.error().text().ends_with("..."));
}

// A kept-alive connection that closes without an answer: the service may have acted on
// the request already, so only a read goes out again; a change (a push, a commit) ends as
// a request whose answer was lost, received by the service once.
TEST(CurlTransport, OnlyAReadIsSentAgainAfterTheConnectionClosedWithoutAnAnswer) {
    using Body = decltype(HttpRequest::body);
    struct Case {
        Method method;
        Body body;
        bool sent_again;
    };
    const Case cases[] = {
        {Method::Post, common::SecretString(R"({"changes":[]})"), false},
        {Method::Post, std::vector<std::uint8_t>{}, false},
        {Method::Patch, common::SecretString("{}"), false},
        {Method::Delete, {}, false},
        {Method::Get, {}, true},
    };
    const CurlTransport transport({.timeout = std::chrono::milliseconds(5000)});
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        ScriptedServer server;
        const auto request = [&](Method method, Body body) {
            return HttpRequest{.method = method,
                               .url = server.origin() + "/api/v1/sync",
                               .bearer = common::SecretString("tok"),
                               .headers = {},
                               .body = std::move(body),
                               .timeout = std::nullopt,
                               .max_body_bytes = std::nullopt};
        };
        // The first answer leaves the connection open for the next request.
        server.answer(200, "{}");
        ASSERT_TRUE(transport.send(request(Method::Get, {})));
        server.answer(testing::CannedAnswer{.drop = true});
        server.answer(200, R"({"again":true})");
        auto answer = transport.send(request(c.method, c.body));
        if (c.sent_again) {
            ASSERT_TRUE(answer) << answer.error().description;
            EXPECT_EQ(answer->body.view(), R"({"again":true})");
            EXPECT_EQ(server.request_count(), 3u);
        } else {
            EXPECT_FALSE(answer);
            EXPECT_EQ(server.request_count(), 2u);
        }
    }
}

TEST(Transport, TypedRequestsGoThroughAnyTransport) {
    RecordingTransport transport;
    transport.answer.status = 409;
    transport.answer.headers = {{"x-error-code", "key_generation_mismatch"}};
    auto pushed = push(transport, "https://cloud.example.com/api/v1", "tok", 3, {});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().failure, EndpointFailure::KeyGenerationMismatch);
    ASSERT_EQ(transport.sent.size(), 1u);
    const auto& sent = transport.sent.front();
    EXPECT_EQ(sent.method, Method::Post);
    EXPECT_EQ(sent.url, "https://cloud.example.com/api/v1/sync");
    const auto* json = std::get_if<common::SecretString>(&sent.body);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->view(), R"({"changes":[],"folder_changes":[]})");
    ASSERT_TRUE(sent.bearer);
    EXPECT_EQ(sent.bearer->view(), "tok");

    transport.fail = true;
    auto failed = pull_page(transport, "https://cloud.example.com/api/v1", "tok", 0, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Sync pull failed: no route");

    auto none =
        get_json<Value>(*unavailable_transport(), "https://cloud.example.com/api/v1/x", "t");
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error(),
        CoreError::network("error sending request for url (https://cloud.example.com/api/v1/x)"));
}

// A stream over either transport: each request is made in order, only when fewer than
// `in_flight` made ones are unanswered, and carries its own body; once `make` answers
// none nothing more is made, and what is on the wire is still answered. The curl one
// holds several at once, the default one a single one.
TEST(Transport, AStreamMakesEachRequestWhenThereIsRoomAndEndsAtNone) {
    ScriptedServer server;
    for (int i = 0; i < 3; ++i) server.answer(200, "ok " + std::to_string(i));
    const CurlTransport curl({.timeout = std::chrono::milliseconds(5000)});
    RecordingTransport recording;
    recording.answer.status = 204;
    const struct {
        const char* what;
        const Transport& transport;
        std::size_t most_unanswered;
    } cases[] = {{"curl", curl, 2}, {"one at a time", recording, 1}};
    constexpr std::size_t kInFlight = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> made;
        std::vector<std::size_t> answered;
        std::size_t unanswered = 0;
        std::size_t most = 0;
        c.transport.send_stream(
            5,
            [&](std::size_t i) -> std::optional<HttpRequest> {
                made.push_back(i);
                if (i == 3) return std::nullopt;
                ++unanswered;
                most = std::max(most, unanswered);
                return HttpRequest{
                    .method = Method::Post,
                    .url = server.origin() + "/chunk/" + std::to_string(i),
                    .bearer = std::nullopt,
                    .headers = {},
                    .body = std::vector<std::uint8_t>(3, static_cast<std::uint8_t>('0' + i)),
                    .timeout = std::nullopt,
                    .max_body_bytes = std::nullopt};
            },
            kInFlight,
            [&](std::size_t i, Transport::Answer answer) {
                EXPECT_TRUE(answer.has_value());
                --unanswered;
                answered.push_back(i);
            },
            {});
        EXPECT_EQ(made, (std::vector<std::size_t>{0, 1, 2, 3}));
        std::sort(answered.begin(), answered.end());
        EXPECT_EQ(answered, (std::vector<std::size_t>{0, 1, 2}));
        EXPECT_LE(most, c.most_unanswered);
    }
    ASSERT_EQ(recording.sent.size(), 3u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        const char digit = request.target.back();
        EXPECT_EQ(request.target, std::string("/chunk/") + digit);
        EXPECT_EQ(request.body, std::string(3, digit));
    }
}

}  // namespace transport_test
}  // namespace
}  // namespace corvane::core::rest
