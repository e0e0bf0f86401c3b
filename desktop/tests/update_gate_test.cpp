// The critical-update gate and the update metadata: the allow-lists of commands, the guard
// in front of the dispatcher, and the four gate commands and the manifest request against a local
// update service on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "core/rest/curl_transport.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/state/update_gate.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/http_stub_server.hpp"
#include "desktop/testing/update_signer.hpp"

namespace corvane::desktop {
namespace {
namespace update_gate_test {

// Tests also search answers for this text to see that the gate did not refuse, so it must match
// the gate's own wording exactly; otherwise those searches would pass for no reason.
constexpr std::string_view kGate =
    "Security update restricts vault access; update and restart Corvane";

TEST(UpdateGateLists, CommandsByState) {
    struct Case {
        std::string_view command;
        bool blocked;    // allowed while the gate is engaged
        bool read_only;  // allowed in read-only mode
    };
    // Names are matched exactly: "Lock" and "lock " are refused although "lock" is allowed.
    // Unknown names are refused in both restricted states.
    const Case cases[] = {
        {"lock", true, true},
        {"approve_app_restart", true, true},
        {"release_critical_update_gate", true, true},
        {"enable_update_emergency_access", true, true},
        {"get_item", false, true},
        {"search_items", false, true},
        {"export_encrypted_file", false, true},
        {"unlock", false, true},
        {"save_item", false, false},
        {"sync_now", false, false},
        {"set_setting", false, false},
        {"Lock", false, false},
        {"lock ", false, false},
        {"", false, false},
        {"no_such_command", false, false},
    };
    for (const auto& c : cases) {
        // With neither state on, even an unknown name passes, which leaves the not-found answer to
        // the dispatcher.
        EXPECT_TRUE(access_command_allowed(c.command, false, false)) << c.command;
        EXPECT_EQ(access_command_allowed(c.command, true, false), c.blocked) << c.command;
        // With both flags on, the engaged gate wins over read-only mode: "get_item" is refused
        // here but allowed on the next line.
        EXPECT_EQ(access_command_allowed(c.command, true, true), c.blocked) << c.command;
        EXPECT_EQ(access_command_allowed(c.command, false, true), c.read_only) << c.command;
    }
}

class UpdateGate : public testing::CommandHarness {
protected:
    // The base class comes first. Then the signer's key replaces the update key, so manifests
    // signed here verify, and the base variable points the update requests at the local server.
    void SetUp() override {
        CommandHarness::SetUp();
        set_update_public_key_for_testing(signer_.public_key_text());
        ::setenv(std::string(kUpdateBaseVariable).c_str(), (server_.base_url() + "/v1").c_str(), 1);
    }
    // The key and the variable belong to the whole process, so they are put back for the tests
    // that follow.
    void TearDown() override {
        ::unsetenv(std::string(kUpdateBaseVariable).c_str());
        set_update_public_key_for_testing(std::nullopt);
        CommandHarness::TearDown();
    }

    // A critical manifest of a newer build whose signature declares the gate: critical,
    // with `fields` (tab-separated "name:value") in its trusted comment.
    std::string critical(const std::string& fields = "") const {
        // `fields` is appended directly, so it has to begin with its own tab, as in
        // "\tcritical_reason:fix".
        const std::string comment =
            "timestamp:1\tversion:999.0.0\tupdate_priority:critical" + fields;
        // The priority stands twice, in the plain JSON and in the signature's comment. It is the
        // signed one that makes the update critical; the metadata cases show the plain one alone
        // counting as less.
        return R"({"version":"999.0.0","update_priority":"critical","platforms":{"linux-x86_64":)"
               R"({"url":"http://127.0.0.1:1/x","signature":")" +
               testing::TestSigner::file(
                   signer_.lines(testing::bytes_of("build"), false, comment)) +
               R"("}}})";
    }

    // The path ends in the running version, because the client asks for updates from that version.
    // Each call sets the answer for the requests after it.
    void manifest(unsigned status, std::string body = "") {
        server_.on("/v1/linux/x86_64/" + std::string(update_current_version()),
                   {status, std::move(body)});
    }

    // As the program reaches a command: through the gate, from the window named.
    testing::Result invoke(std::string name, std::string window = "main", std::string body = "{}") {
        // Shared with the responder, so the promise is still there if an answer arrives after this
        // function has stopped waiting.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation invocation{
            std::move(name),
            Body{Body::Kind::Json,
                 common::SecretBytes(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
            std::move(window), Reply(std::make_unique<testing::Responder>(promise))};
        Dispatcher dispatcher(table_, *services_);
        // A false return means that nobody took the command and the reply is still in the
        // invocation, so not-found is answered from here.
        if (!guard_handler(dispatcher, *state_->update_recovery(), invocation))
            invocation.reply.not_found(invocation.command);
        // The answer may come after the guard has returned. The limit turns a lost reply into a
        // failed test instead of a hang.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {AnswerStatus::Error, ""};
        }
        const Answer answer = future.get();
        // Copies the text out, since the view points into an answer that ends with this function.
        return {answer.status, std::string(answer.json.view())};
    }

    bool blocked() const { return state_->update_recovery()->blocked(); }
    bool read_only() const { return state_->update_recovery()->read_only(); }

    testing::HttpStubServer server_;
    testing::TestSigner signer_;
};

TEST_F(UpdateGate, EngagedGateRefusesBeforeTheDispatcher) {
    // An open vault rules out its lock as the cause of the refusals below.
    open_vault();
    ASSERT_TRUE(invoke("block_for_critical_update").ok());
    EXPECT_TRUE(blocked());
    const auto before = state_->auto_lock()->last_activity_secs();
    // The clock has to move, or a refused command that counted as activity would leave the same
    // value as before.
    clock_->advance(std::chrono::seconds(60));

    // The body is no valid item, yet the error is the gate's, so the refusal comes before the
    // command looks at its body.
    expect_error(invoke("save_item", "main", R"({"item":"not even an item"})"), "invalid_input",
                 kGate);
    // Not the dispatcher's not-found answer: the gate answers first.
    const auto unknown = invoke("no_such_command");
    EXPECT_EQ(unknown.status, AnswerStatus::Error);
    expect_error(unknown, "invalid_input", kGate);
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), before);

    const auto recovery = invoke("get_update_recovery_state");
    ASSERT_TRUE(recovery.ok()) << recovery.json;
    // The answer is whether read-only mode is in force, not whether the gate is engaged; it is
    // false here although the gate is.
    EXPECT_EQ(recovery.json, "false");
    EXPECT_TRUE(invoke("lock").ok());
}

TEST_F(UpdateGate, OnlyTheMainWindowEngagesTheGate) {
    // The same command is accepted from "main" in the other tests, so the window name alone makes
    // the difference.
    expect_error(invoke("block_for_critical_update", "settings"), "invalid_input",
                 "Only the main window can select update policy");
    EXPECT_FALSE(blocked());
    // Nothing engaged: every command reaches the dispatcher, an unknown name its not-found.
    EXPECT_EQ(invoke("no_such_command").status, AnswerStatus::NotFound);
}

// A release succeeds only when the service can be asked and no longer declares the critical
// update. Failed attempts leave the gate engaged, so the same gate is tried again with each
// answer.
TEST_F(UpdateGate, ReleaseRechecksTheManifest) {
    ASSERT_TRUE(invoke("block_for_critical_update").ok());

    manifest(200, critical("\tcritical_reason:fix"));
    expect_error(invoke("release_critical_update_gate"), "invalid_input",
                 "The current security update still requires installation");
    EXPECT_TRUE(blocked());

    manifest(503);
    expect_error(invoke("release_critical_update_gate"), "network_error",
                 "Unable to confirm withdrawn update policy");
    // The key appears twice. A parser that kept the last value would read "optional" and open the
    // gate, so the duplicate has to count as an unreadable policy.
    manifest(200, R"({"update_priority":"critical","update_priority":"optional"})");
    expect_error(invoke("release_critical_update_gate"), "network_error",
                 "Unable to confirm withdrawn update policy");
    EXPECT_TRUE(blocked());

    // 204 without a body means that no update is on offer, which counts as withdrawn.
    manifest(204);
    const auto released = invoke("release_critical_update_gate");
    ASSERT_TRUE(released.ok()) << released.json;
    EXPECT_EQ(released.json, "false");
    EXPECT_FALSE(blocked());
}

TEST_F(UpdateGate, EmergencyAccessOnlyWhereTheManifestPermitsIt) {
    ASSERT_TRUE(invoke("block_for_critical_update").ok());
    // The first three are signed but name "blocked", nothing, or the value in capitals. The last
    // two say "read_only" in plain JSON only, outside the signature, and that gives no permission.
    for (const std::string& body :
         {critical("\tcritical_local_access:blocked"), critical(),
          critical("\tcritical_local_access:READ_ONLY"),
          std::string(R"({"update_priority":"critical","critical_local_access":"read_only"})"),
          std::string(
              R"({"update_priority":"recommended","critical_local_access":"read_only"})")}) {
        manifest(200, body);
        expect_error(invoke("enable_update_emergency_access"), "invalid_input",
                     "This security update does not permit local emergency access");
        EXPECT_TRUE(blocked()) << body;
        EXPECT_FALSE(read_only()) << body;
    }
    // A service error has its own code, so a policy that could not be read is told apart from one
    // that refuses.
    manifest(500);
    expect_error(invoke("enable_update_emergency_access"), "network_error",
                 "Unable to confirm emergency access policy");
    EXPECT_TRUE(blocked());

    // The exact lower-case value inside the signed comment is what permits access; it turns the
    // engaged gate into read-only mode.
    manifest(200, critical("\tcritical_local_access:read_only"));
    ASSERT_TRUE(invoke("enable_update_emergency_access").ok());
    EXPECT_FALSE(blocked());
    EXPECT_TRUE(read_only());
    EXPECT_EQ(invoke("get_update_recovery_state").json, "true");

    // Read-only mode: the vault's readers pass, its writers and the sync do not.
    open_vault();
    for (const auto& [reader, body] :
         {std::pair{"get_setting", R"({"key":"theme"})"},
          std::pair{"search_items", R"({"query":""})"},
          std::pair{"get_item", R"({"id":"00000000-0000-4000-8000-000000000001"})"},
          std::pair{"is_unlocked", "{}"}}) {
        const auto answer = invoke(reader, "main", body);
        // Looks only for the absence of the gate's text, because a reader that passes may still
        // answer with an error of its own, such as for an id that is not in the vault.
        EXPECT_EQ(answer.json.find(kGate), std::string::npos) << reader << " -> " << answer.json;
    }
    for (const char* refused : {"save_item", "sync_now", "set_setting"})
        expect_error(invoke(refused), "invalid_input", kGate);

    // Engaged again over read-only mode, then released: back to read-only mode.
    ASSERT_TRUE(invoke("block_for_critical_update").ok());
    // The engaged gate hides read-only mode without ending it: the state reads false here and true
    // again after the release below.
    EXPECT_EQ(invoke("get_update_recovery_state").json, "false");
    // The same reader passed in read-only mode above, so the refusal comes from the gate.
    expect_error(invoke("get_item", "main", R"({"id":"x"})"), "invalid_input", kGate);
    // A manifest that is merely recommended is enough for the release; it need not be gone
    // altogether.
    manifest(200, R"({"update_priority":"recommended"})");
    const auto released = invoke("release_critical_update_gate");
    ASSERT_TRUE(released.ok()) << released.json;
    EXPECT_EQ(released.json, "true");
    EXPECT_EQ(invoke("get_update_recovery_state").json, "true");
}

// Feeds one manifest after another to the metadata command. "null" means there is nothing to tell:
// no update, or an optional one without a reason. Values the answer cannot use are dropped, while
// a wrong type, an unknown priority or a repeated key fails the whole manifest.
TEST_F(UpdateGate, UpdateMetadataAnswers) {
    struct Case {
        unsigned status;
        std::string body;
        bool ok;
        std::string json;  // the whole answer, or the start of the error text
    };
    // The limits are exercised from above: 400 letters are cut to kMaxCriticalReasonBytes, and a
    // reason of kMaxManifestBytes goes over the manifest limit once the JSON around it is added.
    // Of the escape sequence only the control character goes, so its "[31m" stays as plain text.
    const Case cases[] = {
        {204, "", true, "null"},
        {200, "{}", true, "null"},
        {200, R"({"update_priority":"optional","critical_local_access":"read_only"})", true,
         "null"},
        {200, R"({"critical_reason":"x"})", true,
         R"({"priority":"optional","critical_reason":"x","critical_local_access":null})"},
        // Critical without the release signature's word: only an offer.
        {200, R"({"update_priority":"critical","critical_local_access":"read_only"})", true,
         R"({"priority":"recommended","critical_reason":null,"critical_local_access":null})"},
        {200, critical("\tcritical_local_access:READ_ONLY"), true,
         R"({"priority":"critical","critical_reason":null,"critical_local_access":null})"},
        {200, critical("\tcritical_local_access:read_only\tcritical_reason:Key leak"), true,
         R"({"priority":"critical","critical_reason":"Key leak","critical_local_access":"read_only"})"},
        // A reason shown is plain text, its control characters left out, and bounded.
        {200, R"({"critical_reason":"a\nb\u001b[31mc\u0085d"})", true,
         R"({"priority":"optional","critical_reason":"ab[31mcd","critical_local_access":null})"},
        {200, R"({"critical_reason":")" + std::string(400, 'r') + R"("})", true,
         R"({"priority":"optional","critical_reason":")" +
             std::string(kMaxCriticalReasonBytes, 'r') + R"(","critical_local_access":null})"},
        {200, R"({"update_priority":null,"critical_reason":null})", true, "null"},
        {200,
         R"({"version":"0.2.0","notes":"n","signature":"s","platforms":{"linux-x86_64":{"url":"u"}},)"
         R"("update_priority":"recommended","critical_local_access":"blocked"})",
         true,
         R"({"priority":"recommended","critical_reason":null,"critical_local_access":"blocked"})"},
        {200, R"({"update_priority":"urgent"})", false, "\"parse manifest json failed: "},
        {200, R"({"update_priority":1})", false, "\"parse manifest json failed: "},
        {200, R"({"critical_reason":"a","critical_reason":"b"})", false,
         "\"parse manifest json failed: "},
        {200, R"({"version":"1","version":"2"})", false, "\"parse manifest json failed: "},
        {200, "[]", false, "\"parse manifest json failed: "},
        {200, "{", false, "\"parse manifest json failed: "},
        {200, R"({"critical_reason":")" + std::string(kMaxManifestBytes, 'x') + R"("})", false,
         "\"parse manifest json failed: "},
        {500, "", false, "\"manifest endpoint returned 500 Internal Server Error\""},
        {503, "", false, "\"manifest endpoint returned 503 Service Unavailable\""},
        {404, "", false, "\"manifest endpoint returned 404 Not Found\""},
    };
    for (const auto& c : cases) {
        manifest(c.status, c.body);
        const auto answer = invoke("get_update_metadata");
        EXPECT_EQ(answer.ok(), c.ok) << c.body.substr(0, 80) << " -> " << answer.json;
        // A success is compared whole, a failure by its start alone, because the parser's own
        // detail follows the fixed prefix.
        if (c.ok)
            EXPECT_EQ(answer.json, c.json) << c.body.substr(0, 80);
        else
            EXPECT_TRUE(answer.json.starts_with(c.json))
                << c.body.substr(0, 80) << " -> " << answer.json;
    }
}

TEST_F(UpdateGate, UnreachableServiceIsAFetchFailure) {
    ::setenv(std::string(kUpdateBaseVariable).c_str(), "http://127.0.0.1:1/v1", 1);
    // The base now names port 1 in place of the stub server, where the connection is expected to
    // fail; TearDown removes the variable as usual.
    const auto answer = invoke("get_update_metadata");
    EXPECT_FALSE(answer.ok());
    // A different prefix from that of an HTTP error status, so no connection and a bad answer can
    // be told apart.
    EXPECT_TRUE(answer.json.starts_with("\"fetch manifest failed: ")) << answer.json;
}

// A service that takes the connection and never answers: the manifest request gives up
// at its own deadline, not at the transport's far longer one.
TEST(UpdateManifest, ASilentServiceFailsAtTheManifestDeadline) {
    // A bare socket is used because the stub server would answer; this one must stay silent.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0 from the initialisation, so the system picks a free one, and
    // getsockname below reads back which. Until then the URL cannot be built.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connections complete but nobody reads them
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/linux/x86_64/0.1.0";

    // The real deadline is checked as a constant, and the call below is given 300 milliseconds so
    // the test need not wait ten seconds.
    EXPECT_EQ(kManifestTimeout, std::chrono::seconds(10));
    // With an hour allowed by the transport, only the deadline passed to the call can end the
    // request in good time.
    const core::rest::CurlTransport transport{
        core::rest::CurlTransport::Options{.timeout = std::chrono::hours(1)}};
    const auto body = fetch_manifest_body(transport, url, std::chrono::milliseconds(300));
    ::close(listener);
    ASSERT_FALSE(body);
    // Running out of time is reported with the same prefix as a refused connection.
    EXPECT_TRUE(body.error().starts_with("fetch manifest failed: ")) << body.error();
}

}  // namespace update_gate_test
}  // namespace
}  // namespace corvane::desktop
