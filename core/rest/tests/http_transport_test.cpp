// The runtime's client handle filled with the libcurl client, and the typed
// requests sent through any handle.
#include "core/rest/http_transport.hpp"

#include <gtest/gtest.h>

#include "core/rest/api.hpp"
#include "core/rest/sync.hpp"
#include "core/rest/tests/scripted_server.hpp"

namespace corvane::core::rest {
namespace {

using testing::ScriptedServer;
using Value = common::json::Value;

// A handle that answers every request itself and keeps what it was sent.
class RecordingHandle final : public core::HttpClient {
public:
    // Stores the request before looking at fail, so that failed sends are recorded too. The answer
    // is copied and can be returned repeatedly.
    CoreResult<core::HttpResponse> send(const core::HttpRequest& request) override {
        sent.push_back(request);
        if (fail) return std::unexpected(CoreError::network("no route"));
        return answer;
    }
    std::vector<core::HttpRequest> sent;
    core::HttpResponse answer;
    // While set, send reports a transport error instead of the answer, as if no response had
    // arrived.
    bool fail = false;
};

// Sends a raw request through the built handle to a real socket, then wraps the same handle for
// typed requests.
TEST(HttpTransport, TheBuiltHandleIsTheCurlClient) {
    ScriptedServer server;
    auto handle = core::build_http_client({.timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(handle);

    server.answer(200, R"({"a":1})", {{"X-Extra", "v"}});
    // Header names are given in mixed case on purpose; the scripted server lower-cases them when
    // recording.
    core::HttpRequest request{
        .method = "POST",
        .url = server.origin() + "/api/v1/x",
        .headers = {{.name = "Authorization", .value = "Bearer tok", .sensitive = true},
                    {.name = "content-type", .value = "application/json", .sensitive = false}},
        .body = {'{', '}'}};
    auto response = (*handle)->send(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()), R"({"a":1})");
    const auto recorded = server.last_request();
    EXPECT_EQ(recorded.header("authorization"), "Bearer tok");
    // Counts the header because a default content type added next to the caller's would remain
    // hidden from header(), which returns the first match.
    EXPECT_EQ(recorded.header_count("content-type"), 1u);
    EXPECT_EQ(recorded.header("content-type"), "application/json");
    EXPECT_EQ(recorded.body, "{}");

    // Typed requests over the handle keep the client's rules: plain http elsewhere is refused.
    const rest::HttpClient client(*handle);
    // The typed client has to take over the timeout of 5000 ms configured on the handle.
    EXPECT_EQ(client.options().timeout, std::chrono::milliseconds(5000));
    auto refused = get_json<Value>(client, "http://cloud.example.com/api/v1/x", "t");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("https"), std::string::npos);

    // Only the method changes, so the failure is down to PUT and not to the URL, headers or body.
    request.method = "PUT";
    EXPECT_FALSE((*handle)->send(request));
}

TEST(HttpTransport, TypedRequestsGoThroughAnyHandle) {
    // The test keeps its own shared pointer, so it can change the answer and read the sent
    // requests after the client has taken the handle.
    auto handle = std::make_shared<RecordingHandle>();
    // The body is empty, so the kind of failure must be derived from the status and the
    // X-Error-Code header.
    handle->answer = {.status = 409,
                      .headers = {{.name = "X-Error-Code",
                                   .value = "key_generation_mismatch",
                                   .sensitive = false}},
                      .body = {}};
    const rest::HttpClient client(handle);
    auto pushed = push(client, "https://cloud.example.com/api/v1", "tok", 3, {});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().failure, EndpointFailure::KeyGenerationMismatch);
    // Exactly one request: the conflict is reported without a retry.
    ASSERT_EQ(handle->sent.size(), 1u);
    const auto& sent = handle->sent.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://cloud.example.com/api/v1/sync");
    EXPECT_EQ(std::string(sent.body.begin(), sent.body.end()),
              R"({"changes":[],"folder_changes":[]})");
    bool bearer = false;
    // Requires the bearer header to be marked sensitive, not merely to be present.
    for (const auto& h : sent.headers)
        bearer = bearer || (h.name == "authorization" && h.sensitive);
    EXPECT_TRUE(bearer);

    handle->fail = true;
    auto failed = pull_page(client, "https://cloud.example.com/api/v1", "tok", 0, std::nullopt);
    ASSERT_FALSE(failed);
    // The transport's own text is kept and gets the name of the operation in front.
    EXPECT_EQ(failed.error().message, "Sync pull failed: no route");

    // A handle that cannot send must still yield an ordinary error with the URL, not a crash.
    const rest::HttpClient unavailable(core::unavailable_http_client());
    auto none = get_json<Value>(unavailable, "https://cloud.example.com/api/v1/x", "t");
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error(),
        CoreError::network("error sending request for url (https://cloud.example.com/api/v1/x)"));
}

}  // namespace
}  // namespace corvane::core::rest
