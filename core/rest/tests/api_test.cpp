// The REST core against a scripted loopback server: every status class and the
// error it maps to, transport failures, time-outs, refused redirects and URLs, the
// headers sent, answers that are not used, and the blocking-pool adaptor.
#include "core/rest/api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/json/value_codec.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/kdf_check.hpp"
#include "core/rest/tests/scripted_server.hpp"

namespace corvane::core::rest {
namespace {
namespace api_test {

using testing::CannedAnswer;
using testing::ScriptedServer;
using Value = common::json::Value;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture shared by the tests that need a live peer. GoogleTest builds a new one for each test, so
// scripted answers and request counts do not carry over. A test scripts an answer on the server,
// makes the call through the client, then examines the result and, where it matters, the request
// the server recorded.
class RestCore : public ::testing::Test {
protected:
    // Plain concatenation with no escaping, so a path must bring its leading slash and may carry a
    // query. The expected error texts are built from the same string.
    std::string url(std::string_view path) const {
        return server.origin() + "/api/v1" + std::string(path);
    }

    // Declared before the client, so it is constructed first and destroyed last; the client never
    // outlives the peer it talks to.
    ScriptedServer server;
    // Uses the application's own time-out. The test that has to run into a time-out builds a
    // shorter one of its own instead of slowing down the others.
    CurlTransport client{{.timeout = kApplicationTimeout}};
};

// One row of the status table: the request path and scripted answer on one side, the expected
// error on the other. For AuthExpired only the kind is compared, so text and retry have no effect
// in those rows.
struct StatusCase {
    const char* name;
    // Relative to the API base, and part of what decides the outcome: a 429 with the code
    // rate_limit/exceeded is an AuthRequest under /auth/2fa/status but a Network error under
    // /shares/sent.
    const char* path;
    std::uint16_t status;
    Headers headers;
    std::string body;
    CoreError::Kind kind;
    // Network: the text after the URL; AuthRequest: the code.
    std::string text;
    // Compared for AuthRequest rows only. Zero is also the expected value when a Retry-After
    // header cannot be used, as with a date, a negative number or 21 digits, which no 64-bit
    // integer can hold.
    std::uint64_t retry = 0;
};

// Pins which source wins when several are present. An auth/two_factor_invalid code makes an
// AuthRequest even outside the auth paths, while a Network text takes the body's message member if
// it is a string, otherwise the raw body, and drops the colon when the body is empty.
TEST_F(RestCore, FailureStatusesMapToOneCoreErrorEach) {
    const std::string long_text(300, 'x');
    // The two-byte character occupies offsets 199 and 200, so a cut at exactly 200 bytes would
    // keep its first byte alone and leave ill-formed UTF-8. The expected text therefore stops
    // after the 199 letters.
    const std::string split = std::string(199, 'a') + "\xC3\xA9" + std::string(100, 'b');
    // Waits are traced through the rows: a body wait of 12 beats a header of 99, whereas -5 and
    // 2.5 are not usable and yield to headers of "+7" and "4", giving 7 and 4. In the ill-formed
    // UTF-8 row the literal is split before "b" because a hex escape would otherwise swallow that
    // letter as another digit.
    const StatusCase cases[] = {
        {"2fa 401 without body", "/auth/2fa/verify", 401, {}, "", CoreError::Kind::AuthExpired, ""},
        {"2fa 429 with retry-after",
         "/auth/2fa/verify",
         429,
         {{"Retry-After", "30"}},
         "",
         CoreError::Kind::AuthRequest,
         "auth/unavailable",
         30},
        {"second-factor code anywhere, its own wait wins",
         "/shares/sent",
         400,
         {{"Retry-After", "99"}},
         R"({"code":"auth/two_factor_invalid","retry_after_seconds":12})",
         CoreError::Kind::AuthRequest,
         "auth/two_factor_invalid",
         12},
        {"passkeys 401 without code",
         "/auth/passkeys",
         401,
         {},
         "{}",
         CoreError::Kind::AuthExpired,
         ""},
        {"passkeys refusal with code and wait",
         "/auth/passkeys/register/start",
         403,
         {},
         R"({"code":"auth/passkey_denied","retry_after_seconds":30})",
         CoreError::Kind::AuthRequest,
         "auth/passkey_denied",
         30},
        {"explicit invalid token",
         "/auth/2fa/status",
         403,
         {},
         R"({"code":"auth/invalid_token"})",
         CoreError::Kind::AuthExpired,
         ""},
        {"negative body wait falls back to the header",
         "/auth/2fa/status",
         429,
         {{"Retry-After", "+7"}},
         R"({"code":"rate_limit/exceeded","retry_after_seconds":-5})",
         CoreError::Kind::AuthRequest,
         "rate_limit/exceeded",
         7},
        {"fractional body wait falls back to the header",
         "/auth/2fa/status",
         429,
         {{"Retry-After", "4"}},
         R"({"code":"rate_limit/exceeded","retry_after_seconds":2.5})",
         CoreError::Kind::AuthRequest,
         "rate_limit/exceeded",
         4},
        {"retry-after as a date",
         "/auth/2fa/status",
         503,
         {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         "",
         CoreError::Kind::AuthRequest,
         "auth/unavailable",
         0},
        {"retry-after of 21 digits",
         "/auth/2fa/status",
         503,
         {{"Retry-After", "123456789012345678901"}},
         "",
         CoreError::Kind::AuthRequest,
         "auth/unavailable",
         0},
        {"negative retry-after",
         "/auth/2fa/status",
         503,
         {{"Retry-After", "-3"}},
         "",
         CoreError::Kind::AuthRequest,
         "auth/unavailable",
         0},
        {"message member",
         "/shares/sent",
         404,
         {},
         R"({"message":"no such share"})",
         CoreError::Kind::Network,
         " → 404 Not Found: no such share"},
        {"empty body: no colon",
         "/sync",
         500,
         {},
         "",
         CoreError::Kind::Network,
         " → 500 Internal Server Error"},
        {"long text cut at 200 bytes",
         "/sync",
         502,
         {},
         long_text,
         CoreError::Kind::Network,
         " → 502 Bad Gateway: " + std::string(200, 'x') + "..."},
        {"cut before a character that crosses byte 200",
         "/sync",
         502,
         {},
         split,
         CoreError::Kind::Network,
         " → 502 Bad Gateway: " + std::string(199, 'a') + "..."},
        {"exactly 200 bytes used whole",
         "/sync",
         502,
         {},
         std::string(200, 'y'),
         CoreError::Kind::Network,
         " → 502 Bad Gateway: " + std::string(200, 'y')},
        // The body's message is the service's text as much as the body itself (an error
        // body is read only up to kMaxErrorBodyBytes: transport_test).
        {"a long message member cut alike",
         "/shares/sent",
         500,
         {},
         R"({"message":")" + std::string(3'000, 'm') + R"("})",
         CoreError::Kind::Network,
         " → 500 Internal Server Error: " + std::string(200, 'm') + "..."},
        {"status without a phrase",
         "/sync",
         599,
         {},
         "",
         CoreError::Kind::Network,
         " → 599 <unknown status code>"},
        {"message that is not text: the raw body",
         "/shares/sent",
         404,
         {},
         R"({"message":5})",
         CoreError::Kind::Network,
         R"( → 404 Not Found: {"message":5})"},
        {"other code families are not about authentication",
         "/shares/sent",
         429,
         {},
         R"({"code":"rate_limit/exceeded","message":"slow down"})",
         CoreError::Kind::Network,
         " → 429 Too Many Requests: slow down"},
        {"latin-1 body",
         "/sync",
         500,
         {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
         "caf\xE9",
         CoreError::Kind::Network,
         " → 500 Internal Server Error: caf\xC3\xA9"},
        {"ill-formed UTF-8 replaced",
         "/sync",
         500,
         {},
         "a\xFF"
         "b",
         CoreError::Kind::Network,
         " → 500 Internal Server Error: a\xEF\xBF\xBD"
         "b"},
        {"redirect not followed",
         "/sync",
         302,
         {{"Location", "/api/v1/elsewhere"}},
         "",
         CoreError::Kind::Network,
         " → 302 Found"},
        {"query kept in the URL",
         "/sync?since_revision=0&limit=500",
         503,
         {},
         "",
         CoreError::Kind::Network,
         " → 503 Service Unavailable"},
    };
    // Rows share one server and one client, so each row also runs on whatever connection state the
    // earlier ones left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer has to be scripted before the call, since get_json blocks until the exchange
        // is over.
        server.answer(c.status, c.body, c.headers);
        // The count runs on across rows, so the check needs the difference and not an absolute
        // number. A followed redirect or a retry would make it 2.
        const std::size_t before = server.request_count();
        auto result = get_json<Value>(client, url(c.path), "tok");
        // An ASSERT because error() may not be read from a result that holds a value. A failure
        // here ends the whole table, not just the row.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(server.request_count(), before + 1);  // nothing followed, nothing retried
        const CoreError& e = result.error();
        EXPECT_EQ(e.kind(), c.kind) << e.message();
        if (c.kind == CoreError::Kind::Network) {
            // The text starts with the full URL, query included, and message() puts a fixed prefix
            // before the same text.
            EXPECT_EQ(e.text(), url(c.path) + c.text);
            EXPECT_EQ(e.message(), "Network error: " + url(c.path) + c.text);
        } else if (c.kind == CoreError::Kind::AuthRequest) {
            EXPECT_EQ(e.text(), c.text);
            EXPECT_EQ(e.retry_after_secs(), c.retry);
        }
    }
}

// A 200 status is not enough for success: the body must arrive whole and decode to the requested
// type. The two failures keep different texts, so a broken transfer can be told from a wrong
// shape.
TEST_F(RestCore, SuccessfulAnswersThatDoNotDecodeAreNetworkErrors) {
    // null is well-formed JSON but not a list, so it must fail rather than turn into an empty
    // vector.
    server.answer_json(200, "null");
    auto list = get_json<std::vector<Value>>(client, url("/shares/sent"), "tok");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), CoreError::network("error decoding response body"));

    // The connection ends after the 5 bytes {"a": of a 13-byte body. This has to surface as a
    // transfer error, not as the decoding error that parsing the fragment would give.
    server.answer(CannedAnswer{.status = 200, .body = R"({"a":[1,2,3]})", .cut_body_at = 5});
    auto cut = get_json<Value>(client, url("/x"), "tok");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), CoreError::Kind::Network);
    // Only the start is compared, because the rest of the text comes from the transport's own
    // description.
    EXPECT_TRUE(cut.error().text().starts_with("request or response body error"))
        << cut.error().text();

    // The counterpart that succeeds, showing that the client is still usable after a cut transfer.
    server.answer_json(200, R"({"a":1})");
    auto value = get_json<Value>(client, url("/x"), "tok");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["a"], 1);
}

// The paths used here are ones whose failing statuses become authentication errors, so a Network
// kind shows that no status was made up for an exchange that never got one.
TEST_F(RestCore, TransportFailuresNeverReachTheStatusMapping) {
    std::string closed;
    {
        // The inner scope destroys this server before the call, leaving an address where nothing
        // listens. The origin must be copied out while the object is still alive.
        ScriptedServer gone;
        closed = gone.origin() + "/api/v1/auth/2fa/status";
    }
    auto got = get_json<Value>(client, closed, "tok");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(got.error().text().starts_with("error sending request for url (" + closed + ")"))
        << got.error().text();

    auto posted = post_json(client, closed, "tok", Value::object());
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().kind(), CoreError::Kind::Network);

    // Unlike the closed port, here the connection is made and the request can be sent, but the
    // server drops it without an answer.
    server.answer(CannedAnswer{.drop = true});
    auto dropped = post_json(client, url("/auth/2fa/verify"), "", Value::object());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), CoreError::Kind::Network);  // not an auth error
}

TEST_F(RestCore, TimeOutWhileTheAnswerIsHeld) {
    // 300 milliseconds keeps the test short; the server holds its answer until release(), so the
    // time-out does not depend on how fast the machine is.
    const CurlTransport quick({.timeout = std::chrono::milliseconds(300)});
    server.answer(CannedAnswer{.status = 200, .body = "{}", .held = true});
    auto got = get_json<Value>(quick, url("/sync"), "tok");
    // Released before the assertions, because a failing ASSERT returns at once and would leave the
    // answer held while the fixture is torn down.
    server.release();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
    EXPECT_NE(got.error().text().find("error sending request for url"), std::string::npos);
    // Both fragments are required: the first is shared with other send failures, and only this one
    // tells a time-out from a refused connection.
    EXPECT_NE(got.error().text().find("timed out"), std::string::npos) << got.error().text();
}

// Plain http is accepted for loopback hosts only, because the bearer token would otherwise cross a
// network unencrypted.
TEST_F(RestCore, RefusesURLsThatWouldLeakAToken) {
    struct UrlCase {
        const char* url;
        bool allowed;
    };
    const UrlCase cases[] = {
        {"https://cloud.example.com/api/v1", true},
        {"HTTPS://CLOUD.EXAMPLE.COM/api/v1", true},
        {"http://127.0.0.1:47821/api/v1", true},
        {"http://127.1.2.3/api/v1", true},
        {"http://localhost:8080/api/v1", true},
        {"http://[::1]:8080/api/v1", true},
        {"http://cloud.example.com/api/v1", false},
        {"http://128.0.0.1/api/v1", false},
        {"http://127.0.0.1.example.com/api/v1", false},
        {"http://10.0.0.1/api/v1", false},
        {"ftp://127.0.0.1/api/v1", false},
        {"file:///etc/passwd", false},
        {"cloud.example.com/api/v1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_url_allowed(c.url).has_value(), c.allowed) << c.url;
    }
    // Goes through the ordinary call to show that the check is applied there too. The expected
    // wording rules out a mere failure to resolve or connect to the host.
    auto refused = get_json<Value>(client, "http://cloud.example.com/api/v1/sync", "tok");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Network);
    EXPECT_NE(refused.error().text().find("must be reached over https"), std::string::npos)
        << refused.error().text();
}

// Absent headers are tested as well as present ones, since libcurl adds some of its own unless
// told not to.
TEST_F(RestCore, SendsOnlyTheHeadersItMeans) {
    server.answer_json(200, "{}");
    ASSERT_TRUE(get_json<Value>(client, url("/a"), "tok-1"));
    auto get = server.last_request();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/api/v1/a");
    // Counted as well as read, because a lookup by name would not reveal a duplicate.
    EXPECT_EQ(get.header_count("authorization"), 1u);
    EXPECT_EQ(get.header("authorization"), "Bearer tok-1");
    EXPECT_FALSE(get.header("user-agent"));
    EXPECT_FALSE(get.header("accept"));
    EXPECT_FALSE(get.header("content-type"));

    server.answer_json(200, "{}");
    // Members are inserted as b, a and z, y on purpose, so that the sorted output below cannot
    // come from insertion order.
    Value body = Value::object();
    body["b"] = 1;
    body["a"] = Value::object({{"z", 1}, {"y", 2}});
    ASSERT_TRUE(post_json(client, url("/p"), "", body));
    auto post = server.last_request();
    EXPECT_EQ(post.method, "POST");
    // An empty token means no Authorization header at all, not a "Bearer " with nothing after it.
    EXPECT_EQ(post.header_count("authorization"), 0u);
    EXPECT_EQ(post.header("content-type"), "application/json");
    // libcurl may add "Expect: 100-continue" to larger uploads and then wait for the server's
    // go-ahead before sending the body.
    EXPECT_FALSE(post.header("expect"));
    // A free-form body: names ascending at every level.
    EXPECT_EQ(post.body, R"({"a":{"y":2,"z":1},"b":1})");

    // The lower-level route: the caller fills the request itself and exchange() sends the bytes as
    // they are, adding no content type.
    HttpRequest raw = make_request(Method::Post, url("/chunk"), "t");
    raw.body = std::vector<std::uint8_t>{0, 1, 255};
    server.answer(204);
    ASSERT_TRUE(exchange(client, raw));
    auto chunk = server.last_request();
    EXPECT_FALSE(chunk.header("content-type"));
    // The length is passed explicitly because the bytes start with a zero; built from the bare
    // literal, the expected string would be empty.
    EXPECT_EQ(chunk.body, std::string("\0\1\xFF", 3));

    server.answer(204);
    ASSERT_TRUE(send_unused(client, Method::Delete, url("/d"), "t", std::nullopt, Answer::Unread));
    EXPECT_EQ(server.last_request().method, "DELETE");
    server.answer(200);
    // An empty object is still a body and goes out as "{}", unlike the nullopt of the DELETE
    // above, which stands for no body.
    ASSERT_TRUE(send_unused(client, Method::Patch, url("/p"), "t", json_body(Value::object()),
                            Answer::Unread));
    EXPECT_EQ(server.last_request().method, "PATCH");
    EXPECT_EQ(server.last_request().body, "{}");
}

// Ignore accepts an empty body but still insists that anything present is JSON, Unread does not
// look at the body, and Decode needs a JSON value and so fails on an empty one. "<html>" is the
// row pair that separates Ignore from Unread.
TEST_F(RestCore, AnAnswerNobodyUsesMayBeEmpty) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        Answer answer;
        bool ok;
    };
    const Case cases[] = {
        {"empty 200, ignored", 200, "", Answer::Ignore, true},
        {"204, ignored", 204, "", Answer::Ignore, true},
        {"any JSON, ignored", 200, "[1]", Answer::Ignore, true},
        {"not JSON, ignored", 200, "<html>", Answer::Ignore, false},
        {"not JSON, unread", 200, "<html>", Answer::Unread, true},
        {"empty 200, decoded", 200, "", Answer::Decode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.status, c.body);
        auto result = send_unused(client, Method::Post, url("/u"), "t", empty_object(), c.answer);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error(), CoreError::network("error decoding response body"));
        }
    }
    // post_json returns the decoded value, so it has to behave like the Decode row: a 200 with
    // nothing in it is an error.
    server.answer(200, "");
    auto used = post_json(client, url("/u"), "t", Value::object());
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), CoreError::network("error decoding response body"));
}

TEST_F(RestCore, JoinsTheBaseAndThePathUnchanged) {
    EXPECT_EQ(join_url("https://h/api/v1", "/sync"), "https://h/api/v1/sync");
    // No slash is merged or added, so a base that ends in a slash yields a double one. Bases are
    // therefore written without it.
    EXPECT_EQ(join_url("https://h/api/v1/", "/sync"), "https://h/api/v1//sync");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // A code without a known phrase gets a placeholder even in the success range, which keeps the
    // text in the same number-and-phrase form.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// The blocking call runs on a pool thread, and the coroutine must then continue on the executor it
// was started on, not on the pool.
TEST_F(RestCore, RunsOnTheBlockingPoolAndResumesOnTheCaller) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    server.answer_json(200, R"({"n":7})");
    // Two layers: the optional stays empty if the coroutine never gets as far as the assignment,
    // and the inner result tells whether the call itself succeeded.
    std::optional<CoreResult<Value>> result;
    std::thread::id resumed_on;
    // Detached drops whatever the coroutine ends with, exceptions included, so the checks after
    // the run are what notices a failure. The lambda captures by reference, which holds because
    // run() and join() come before these locals go out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            result = co_await common::async::run_blocking(
                pool, [&] { return get_json<Value>(client, url("/n"), "t"); });
            resumed_on = std::this_thread::get_id();
        },
        boost::asio::detached);
    // The test thread drives the context, so its id is the one the resumed coroutine has to
    // report.
    io.run();
    pool.join();
    // Both layers are checked before the double dereference below, which would be undefined on an
    // empty optional.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((**result)["n"], 7);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// The bound follows from the URL's path alone. A query does not change it, /sync/attachments does
// not inherit the bound of /sync, and a host named sync.example has no influence.
TEST(AnswerLimits, EachEndpointClassHasItsBound) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"https://cloud.example/api/v1/sync?since_revision=0&limit=500", kMaxSyncAnswerBytes},
        {"https://cloud.example/api/v1/sync", kMaxSyncAnswerBytes},
        {"https://cloud.example/api/v1/emergency-access/vault?request_id=x", kMaxSyncAnswerBytes},
        {"https://cloud.example/api/v1/shares/inbox", kMaxItemListAnswerBytes},
        {"https://cloud.example/api/v1/emergency-contacts", kMaxItemListAnswerBytes},
        {"https://cloud.example/api/v1/sync/attachments", kMaxAnswerBytes},
        {"https://cloud.example/api/v1/auth/login", kMaxAnswerBytes},
        {"https://sync.example/api/v1/auth/ws-ticket", kMaxAnswerBytes},
    };
    for (const auto& [url, limit] : cases) {
        EXPECT_EQ(answer_limit(url), limit) << url;
        // make_request fills in the same bound, so a request built by it is limited without the
        // caller having to set anything.
        EXPECT_EQ(make_request(Method::Get, url, "").max_body_bytes, limit) << url;
    }
}

// A service that sends more than the endpoint's bound: the answer is not held whole
// and the request fails as it would on a broken connection.
TEST_F(RestCore, AnAnswerAboveItsBoundFailsWithoutBeingHeld) {
    // The ten bytes of JSON around the padding push the body past the bound, which for this path
    // is expected to be kMaxAnswerBytes.
    server.answer_json(200, R"({"pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})");
    auto answer = get_json<common::json::Value>(client, url("/auth/account"), "tok");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CoreError::network("response body too large"));
    // With a failing status the size must not hide the refusal, but the service's text still may
    // not flow into the message unbounded.
    server.answer_json(500, R"({"message":")" + std::string(kMaxAnswerBytes, 'x') + R"("})");
    auto refused = get_json<common::json::Value>(client, url("/auth/account"), "tok");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Network);
    // The cut text takes at most 203 bytes with its dots, which leaves under a hundred for the
    // prefix, the URL and the status phrase.
    EXPECT_LT(refused.error().message().size(), 300u);
}

// The environment belongs to the whole process, so the variable is cleared first, to be
// independent of how the tests were started, and again at the end, so that later tests do not see
// the value set here.
TEST(ApiBase, BuiltInUnlessTheEnvironmentSaysOtherwise) {
    ::unsetenv("CORVANE_API_BASE");
    EXPECT_EQ(default_api_base(), "http://127.0.0.1:47821/api/v1");
    EXPECT_EQ(builtin_api_base(), "http://127.0.0.1:47821/api/v1");
    ::setenv("CORVANE_API_BASE", "https://cloud.example.com/api/v1", 1);
    // The new value shows up within the same process, so the variable is read on each call and not
    // cached.
    EXPECT_EQ(builtin_api_base(), "https://cloud.example.com/api/v1");
    ::setenv("CORVANE_API_BASE", "", 1);
    // Set but empty counts as unset; otherwise the request URLs would have no scheme or host.
    EXPECT_EQ(builtin_api_base(), "http://127.0.0.1:47821/api/v1");
    ::unsetenv("CORVANE_API_BASE");
}

// Costs named by the service are bounded on both sides: too low would make guessing the password
// cheap, too high would tie up the device's memory and time.
TEST(ServiceKdfParams, RefusesWhatWouldExhaustOrCheapenTheDerivation) {
    using P = crypto::KdfParams;
    struct Case {
        P params;
        bool ok;
    };
    // Neighbouring rows mark the edges: at 1,048,576 KiB, which is 1 GiB, 12 iterations pass and
    // 13 do not, and one KiB more fails even with 3. 65,536 KiB with 192 iterations has the same
    // product as the accepted 1 GiB with 12, yet is refused, so that product is not the only
    // limit. The algorithm name must match exactly, including case.
    const Case cases[] = {
        {P{}, true},
        {P{.algorithm = "argon2id", .memory_kb = 1'048'576, .iterations = 10, .parallelism = 8},
         true},
        {P{.algorithm = "argon2i", .memory_kb = 65536, .iterations = 3, .parallelism = 4}, false},
        {P{.algorithm = "Argon2id", .memory_kb = 65536, .iterations = 3, .parallelism = 4}, false},
        {P{.algorithm = "argon2id", .memory_kb = 65535, .iterations = 3, .parallelism = 4}, false},
        {P{.algorithm = "argon2id", .memory_kb = 65536, .iterations = 2, .parallelism = 4}, false},
        {P{.algorithm = "argon2id", .memory_kb = 65536, .iterations = 3, .parallelism = 0}, false},
        {P{.algorithm = "argon2id", .memory_kb = 4'194'305, .iterations = 3, .parallelism = 4},
         false},
        {P{.algorithm = "argon2id", .memory_kb = 65536, .iterations = 65, .parallelism = 4}, false},
        {P{.algorithm = "argon2id", .memory_kb = 65536, .iterations = 3, .parallelism = 8193},
         false},
        // Within what the local derivation takes, but minutes of work.
        {P{.algorithm = "argon2id", .memory_kb = 4'194'304, .iterations = 64, .parallelism = 4},
         false},
        {P{.algorithm = "argon2id", .memory_kb = 1'048'577, .iterations = 3, .parallelism = 4},
         false},
        {P{.algorithm = "argon2id", .memory_kb = 1'048'576, .iterations = 13, .parallelism = 4},
         false},
        {P{.algorithm = "argon2id", .memory_kb = 65536, .iterations = 192, .parallelism = 4},
         false},
        {P{.algorithm = "argon2id", .memory_kb = 1'048'576, .iterations = 12, .parallelism = 4},
         true},
    };
    for (const auto& c : cases) {
        auto checked = check_service_kdf_params(c.params);
        EXPECT_EQ(checked.has_value(), c.ok) << c.params.memory_kb << " " << c.params.iterations;
        if (!checked) {
            // Only the fixed start of the reason is compared, which the sign-in check below
            // shares.
            EXPECT_TRUE(checked.error().starts_with("unacceptable key-derivation parameters"));
        }
    }
    const P cheap{.algorithm = "argon2id", .memory_kb = 8, .iterations = 1, .parallelism = 1};
    EXPECT_FALSE(check_service_kdf_params(cheap));
    // The floor is state shared by the whole process. Lowering it admits parameters equal to it,
    // and nullopt brings the normal floor back; without that reset, tests running later would
    // accept the cheap parameters too.
    set_service_kdf_floor_for_testing(
        P{.algorithm = "argon2id", .memory_kb = 8, .iterations = 1, .parallelism = 1});
    EXPECT_TRUE(check_service_kdf_params(cheap));
    set_service_kdf_floor_for_testing(std::nullopt);
    EXPECT_FALSE(check_service_kdf_params(cheap));
}

// The authentication hash of a sign-in on a new device is made with the defaults: a
// login answer naming other costs cannot be the account's.
TEST(ServiceKdfParams, ASignInTakesOnlyTheCostsItsHashWasMadeWith) {
    using P = crypto::KdfParams;
    EXPECT_TRUE(check_sign_in_kdf_params(P{}, P{}));
    // Twice the 65,536 KiB used in the table above, and acceptable to the service check by itself.
    // The assertion that follows proves this, so the refusal after it can only come from the
    // mismatch with the second argument.
    const P dearer{.algorithm = "argon2id", .memory_kb = 131072, .iterations = 3, .parallelism = 4};
    ASSERT_TRUE(check_service_kdf_params(dearer));
    auto refused = check_sign_in_kdf_params(dearer, P{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("unacceptable key-derivation parameters"));
    // Both arguments agree here, yet the call must fail: matching costs do not lift the service
    // limits, which refuse 4 GiB with 64 iterations.
    EXPECT_FALSE(check_sign_in_kdf_params(
        P{.algorithm = "argon2id", .memory_kb = 4'194'304, .iterations = 64, .parallelism = 4},
        P{.algorithm = "argon2id", .memory_kb = 4'194'304, .iterations = 64, .parallelism = 4}));
}

}  // namespace api_test
}  // namespace
}  // namespace corvane::core::rest
