// The account, sign-in, recovery and device requests: what each sends and the
// row's own error texts.
#include <gtest/gtest.h>

#include <functional>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/rest/account.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/devices.hpp"
#include "core/rest/recovery.hpp"
#include "core/rest/sign_in.hpp"
#include "core/rest/tests/scripted_server.hpp"
#include "core/rest/two_factor.hpp"

namespace corvane::core::rest {
namespace {
namespace account_requests_test {

using testing::ScriptedServer;
namespace sp = sync_protocol;
using Value = common::json::Value;

// Must remain a valid UUID in the lower-case form that Uuid prints: the device calls dereference
// its parse result unchecked, and a test compares it with the path that was sent.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A complete sign-in answer, with access_token "a" for the tests to look for. Its last character
// must be the closing brace, because SignInAnswers cuts that off to append a repeated member.
const std::string kLogin =
    R"({"access_token":"a","refresh_token":"r","enc_symmetric_key":[1],"kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4},"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key_generation":1,"enc_vault_key":[2],"enc_share_ed25519_sk":[3],"enc_share_x25519_sk":[4],"share_ed25519_pk":[5],"share_x25519_pk":[6]})";

// GoogleTest builds a new fixture for each test, so no scripted answer or recorded request carries
// over from one test to the next.
class AccountRequests : public ::testing::Test {
protected:
    // Includes the API prefix, which is why the targets checked below start with "/api/v1".
    std::string base() const { return server.origin() + "/api/v1"; }

    // Declared before the client, so the client is destroyed first, while the server still exists.
    ScriptedServer server;
    CurlTransport client{{.timeout = kApplicationTimeout}};
};

// Any of the own-text requests, reduced to its failure (none on success).
using Call = std::function<std::optional<EndpointError>(const Transport&, const std::string&)>;

// Wraps a request so that those with different result types fit in one table. It needs only a
// result that tests as true or false and has error(); a success value is thrown away.
template <class F>
Call call(F f) {
    return [f](const Transport& client, const std::string& base) -> std::optional<EndpointError> {
        auto result = f(client, base);
        if (result) return std::nullopt;
        return std::move(result.error());
    };
}

// The body is left at its defaults, since the table is about how answers are read, not about what
// is sent.
const Call kRegister = call([](const Transport& c, const std::string& b) {
    return register_account(c, b, sp::RegisterRequest{});
});
// The trailing underscore keeps it apart from kLogin, the JSON text above.
const Call kLogin_ = call([](const Transport& c, const std::string& b) {
    return login(c, b, sp::LoginRequest{.email = "a@b.c", .auth_hash = "h"});
});
const Call kRefresh = call([](const Transport& c, const std::string& b) {
    return refresh_tokens(c, b, sp::RefreshRequest{.refresh_token = "r"});
});
const Call kForgot = call([](const Transport& c, const std::string& b) {
    return request_password_reset(c, b, sp::ForgotPasswordRequest{.email = "a@b.c"});
});
const Call kVerify = call([](const Transport& c, const std::string& b) {
    return verify_email(c, b, sp::VerifyEmailRequest{.code = "1", .email = "a@b.c"});
});
// From here some calls take a bearer token; "t" is enough, because the scripted server answers the
// same whatever it is sent.
const Call kResend =
    call([](const Transport& c, const std::string& b) { return resend_verification(c, b, "t"); });
const Call kReset = call([](const Transport& c, const std::string& b) {
    return reset_password(c, b, sp::PasswordResetRequest{});
});
const Call kStart = call([](const Transport& c, const std::string& b) {
    return start_recovery(c, b, sp::RecoveryStartRequest{.email = "a@b.c", .recovery_auth = "ra"});
});
const Call kComplete = call([](const Transport& c, const std::string& b) {
    return complete_recovery(c, b, sp::RecoveryCompleteRequest{});
});
const Call kSetup = call([](const Transport& c, const std::string& b) {
    return setup_recovery(c, b, "t", sp::RecoverySetupRequest{});
});
const Call kAccount =
    call([](const Transport& c, const std::string& b) { return get_account(c, b, "t"); });
const Call kDelete =
    call([](const Transport& c, const std::string& b) { return delete_account(c, b, "t"); });
const Call kDevices =
    call([](const Transport& c, const std::string& b) { return list_devices(c, b, "t"); });
// The id is parsed anew inside the lambda at each call; dereferencing relies on kId being valid.
const Call kRename = call([](const Transport& c, const std::string& b) {
    return rename_device(c, b, "t", *common::Uuid::parse(kId),
                         sp::DeviceRenameRequest{.name = "n"});
});
const Call kRevoke = call([](const Transport& c, const std::string& b) {
    return revoke_device(c, b, "t", *common::Uuid::parse(kId));
});

// One row of the table: the answer the server is told to give, and the failure expected from it.
struct OwnTextCase {
    const char* name;
    // Points at one of the calls defined above, which outlive the table.
    const Call* request;
    // Serves twice: as the status the server sends and as the one the failure must report.
    std::uint16_t status;
    std::string body;
    std::optional<EndpointFailure> failure;  // none: succeeds
    // Compared as a beginning, not as the whole text, so a row can stop where the JSON parser's
    // own wording starts.
    std::string message;
};

// Runs each row against a real local exchange and checks the kind of failure, its status and its
// text. Neighbouring rows differ in one detail, so that a change in one rule shows up by the row's
// name.
TEST_F(AccountRequests, EachRowMakesItsOwnTexts) {
    // Registration shows two ways to AlreadyRegistered: a 409 whatever its body, or another
    // refusal whose message says the account exists, in any letter case. For sign-in, a message of
    // 3000 letters is cut to its first 200 with "..." added. Rows with a number as message, an
    // empty body or HTML expect the request's fallback text, and those with status 200 and a
    // failure expect Decode.
    const OwnTextCase cases[] = {
        {"register created", &kRegister, 201, "", std::nullopt, ""},
        {"register 409", &kRegister, 409, R"({"message":"taken"})",
         EndpointFailure::AlreadyRegistered, "Email already registered: taken"},
        {"register 409 without a body", &kRegister, 409, "", EndpointFailure::AlreadyRegistered,
         "Email already registered: Registration failed"},
        {"register message saying it exists", &kRegister, 400, R"({"message":"Account EXISTS"})",
         EndpointFailure::AlreadyRegistered, "Email already registered: Account EXISTS"},
        {"register other refusal", &kRegister, 400, R"({"message":"bad email"})",
         EndpointFailure::Status, "Cloud register HTTP 400 Bad Request: bad email"},
        {"register not JSON", &kRegister, 500, "<html>", EndpointFailure::Status,
         "Cloud register HTTP 500 Internal Server Error: Registration failed"},
        {"login refused", &kLogin_, 401, R"({"message":"Invalid credentials"})",
         EndpointFailure::Status, "Cloud login HTTP 401 Unauthorized: Invalid credentials"},
        {"login refused, message not text", &kLogin_, 401, R"({"message":5})",
         EndpointFailure::Status, "Cloud login HTTP 401 Unauthorized: Login failed"},
        {"login refused with a long message", &kLogin_, 503,
         R"({"message":")" + std::string(3'000, 'x') + R"("})", EndpointFailure::Status,
         "Cloud login HTTP 503 Service Unavailable: " + std::string(200, 'x') + "..."},
        // An error body is read only as far as its head: past it, the row's own text.
        {"login refused with a message past the error body's bound", &kLogin_, 503,
         R"({"message":")" + std::string(100'000, 'x') + R"("})", EndpointFailure::Status,
         "Cloud login HTTP 503 Service Unavailable: Login failed"},
        {"login answer not JSON", &kLogin_, 200, "nope", EndpointFailure::Decode,
         "Parse login response: "},
        {"login pending with a blank token", &kLogin_, 200,
         R"({"requires_2fa":true,"pending_token":"  "})", EndpointFailure::Decode,
         "Parse 2FA login response: missing pending token"},
        {"login pending without a token", &kLogin_, 200, R"({"requires_2fa":true})",
         EndpointFailure::Decode, "Parse 2FA login response: missing field `pending_token`"},
        {"login marker as text", &kLogin_, 200, R"({"requires_2fa":"true","pending_token":"p"})",
         EndpointFailure::Decode, "Parse login response: missing field `access_token`"},
        {"login marker false", &kLogin_, 200, R"({"requires_2fa":false})", EndpointFailure::Decode,
         "Parse login response: missing field `access_token`"},
        {"refresh 401", &kRefresh, 401, "", EndpointFailure::AuthExpired, "Auth expired"},
        {"refresh 403", &kRefresh, 403, "", EndpointFailure::AuthExpired, "Auth expired"},
        {"refresh 500", &kRefresh, 500, "", EndpointFailure::Status,
         "Token refresh HTTP 500 Internal Server Error"},
        {"refresh answer without the new refresh token", &kRefresh, 200, R"({"access_token":"a"})",
         EndpointFailure::Decode, "Refresh parse failed: missing field `refresh_token`"},
        {"forgot-password 204", &kForgot, 204, "", std::nullopt, ""},
        {"forgot-password 404", &kForgot, 404, R"({"message":"not read"})", EndpointFailure::Status,
         "forgot-password HTTP 404 Not Found"},
        {"verify-email refused", &kVerify, 400, R"({"message":"Invalid verification code"})",
         EndpointFailure::Status, "verify-email HTTP 400 Bad Request: Invalid verification code"},
        {"verify-email message not text", &kVerify, 400, R"({"message":5})",
         EndpointFailure::Status, "verify-email HTTP 400 Bad Request: verify failed"},
        {"resend 401", &kResend, 401, "", EndpointFailure::Status,
         "resend-verification HTTP 401 Unauthorized"},
        {"reset committed with a body that is not JSON", &kReset, 200, "oops", std::nullopt, ""},
        {"reset 429 not JSON", &kReset, 429, "slow", EndpointFailure::Status,
         "reset-password HTTP 429 Too Many Requests: reset failed"},
        {"reset 400", &kReset, 400, R"({"message":"Invalid or expired reset token"})",
         EndpointFailure::Status,
         "reset-password HTTP 400 Bad Request: Invalid or expired reset token"},
        {"recovery start 401", &kStart, 401, R"({"message":"wrong code"})", EndpointFailure::Status,
         "recovery/start HTTP 401 Unauthorized: wrong code"},
        {"recovery start 400 without a message", &kStart, 400, "{}", EndpointFailure::Status,
         "recovery/start HTTP 400 Bad Request: Recovery failed"},
        {"recovery start answer not JSON", &kStart, 200, "<", EndpointFailure::Decode,
         "parse start: "},
        {"recovery complete with an unread body", &kComplete, 200, "anything", std::nullopt, ""},
        {"recovery complete needs a second factor", &kComplete, 403,
         R"({"message":"two_factor_required"})", EndpointFailure::Status,
         "recovery/complete HTTP 403 Forbidden: two_factor_required"},
        {"recovery complete 500", &kComplete, 500, "", EndpointFailure::Status,
         "recovery/complete HTTP 500 Internal Server Error: Recovery completion failed"},
        {"recovery setup 409", &kSetup, 409, R"({"message":"ignored"})", EndpointFailure::Status,
         "recovery/setup HTTP 409 Conflict"},
        {"account 401", &kAccount, 401, "", EndpointFailure::Status,
         "get_account HTTP 401 Unauthorized"},
        {"account without device_count", &kAccount, 200,
         R"({"email":"a@b.c","email_verified":true,"item_count":1})", EndpointFailure::Decode,
         "parse account response: missing field `device_count`"},
        {"delete 401", &kDelete, 401, "", EndpointFailure::Status,
         "delete_account HTTP 401 Unauthorized"},
        {"delete 204", &kDelete, 204, "", std::nullopt, ""},
        {"device list 401", &kDevices, 401, "", EndpointFailure::AuthExpired,
         "device list was rejected with HTTP 401 Unauthorized"},
        {"device list 403", &kDevices, 403, "", EndpointFailure::AuthExpired,
         "device list was rejected with HTTP 403 Forbidden"},
        {"device list not a list", &kDevices, 200, "{}", EndpointFailure::Decode,
         "invalid device response: invalid type: object"},
        {"device list with a bad entry", &kDevices, 200,
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"a","device_type":"desktop","created_at":"not a time"}])",
         EndpointFailure::Decode, "invalid device response: "},
        {"device rename 404", &kRename, 404, "", EndpointFailure::Status,
         "device rename was rejected with HTTP 404 Not Found"},
        {"device revoke 502", &kRevoke, 502, "", EndpointFailure::Status,
         "device revoke returned HTTP 502 Bad Gateway"},
        {"device revoke 204", &kRevoke, 204, "", std::nullopt, ""},
    };
    // The rows share one server and one client, so each scripts its answer immediately before its
    // own call.
    for (const auto& c : cases) {
        // Puts the row's name into the output of a failed check; the line number alone would be
        // the same for each row.
        SCOPED_TRACE(c.name);
        server.answer(c.status, c.body);
        const auto failure = (*c.request)(client, base());
        // An assertion, not an expectation, because the lines below dereference both optionals.
        // When a row fails unexpectedly its message is printed, which usually tells why.
        ASSERT_EQ(failure.has_value(), c.failure.has_value())
            << (failure ? failure->message : std::string("succeeded"));
        if (!failure) continue;
        EXPECT_EQ(failure->failure, *c.failure);
        // Holds for decode failures too: they keep the 2xx status of the answer that could not be
        // read.
        EXPECT_EQ(failure->status, c.status);
        EXPECT_TRUE(failure->message.starts_with(c.message)) << failure->message;
    }
}

// Checks the case without any HTTP answer: each request puts its own prefix before the client's
// description, and the failure is a network error.
TEST_F(AccountRequests, TransportFailuresCarryTheClientsDescription) {
    std::string closed;
    {
        // Exists only to obtain an address. It is destroyed at the end of the block, after which
        // nothing answers there and connecting fails.
        ScriptedServer gone;
        closed = gone.origin() + "/api/v1";
    }
    // The prefix is all that differs between the requests. The device list has none, so its
    // message is the client's description by itself.
    const std::pair<const Call*, std::string> cases[] = {
        {&kRegister, "Cloud register failed: "},
        {&kLogin_, "Cloud login failed: "},
        {&kRefresh, "Token refresh failed: "},
        {&kForgot, "forgot-password failed: "},
        {&kVerify, "verify-email request failed: "},
        {&kResend, "resend-verification failed: "},
        {&kReset, "reset-password failed: "},
        {&kStart, "recovery/start: "},
        {&kComplete, "recovery/complete: "},
        {&kSetup, "recovery/setup: "},
        {&kAccount, "get_account failed: "},
        {&kDelete, "delete_account failed: "},
        {&kDevices, ""},
    };
    for (const auto& [request, prefix] : cases) {
        const auto failure = (*request)(client, closed);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->failure, EndpointFailure::Transport);
        // Stops after the base address, because the rest of the URL is different for each request.
        EXPECT_TRUE(
            failure->message.starts_with(prefix + "error sending request for url (" + closed))
            << failure->message;
        // The error that callers pass on must hold the same full text as the failure, prefix
        // included.
        EXPECT_EQ(failure->error, CoreError::network(failure->message));
    }
}

// Follows both shapes of a successful sign-in through the real client, then the refresh, and
// checks what was sent for each.
TEST_F(AccountRequests, SignInAnswers) {
    server.answer_json(200, kLogin);
    auto done = login(client, base(),
                      sp::LoginRequest{.email = "a@b.c",
                                       .auth_hash = "ab",
                                       .device_name = std::nullopt,
                                       .device_type = "desktop"});
    ASSERT_TRUE(done) << done.error().message;
    // Asserted because std::get on the other alternative would throw instead of reporting a failed
    // check.
    ASSERT_TRUE(std::holds_alternative<sp::LoginResponse>(*done));
    EXPECT_EQ(std::get<sp::LoginResponse>(*done).access_token.view(), "a");
    // The exact text fixes the member order, and shows that an absent device name is sent as null
    // instead of being left out.
    EXPECT_EQ(server.last_request().body,
              R"({"email":"a@b.c","auth_hash":"ab","device_name":null,"device_type":"desktop"})");
    // Signing in happens before there is a token, so no authorization header may appear.
    EXPECT_FALSE(server.last_request().header("authorization"));

    server.answer_json(200, R"({"requires_2fa":true,"pending_token":" p1 "})");
    auto pending = login(client, base(), sp::LoginRequest{});
    ASSERT_TRUE(pending);
    ASSERT_TRUE(std::holds_alternative<PendingSignIn>(*pending));
    EXPECT_EQ(std::get<PendingSignIn>(*pending).pending_token.view(), " p1 ");  // untrimmed

    // Parsed generically first: a repeated member keeps its last value.
    server.answer_json(200, kLogin.substr(0, kLogin.size() - 1) + R"(,"access_token":"b"})");
    auto repeated = login(client, base(), sp::LoginRequest{});
    ASSERT_TRUE(repeated);
    // The appended "b" wins over the "a" in kLogin, and the answer is still accepted.
    EXPECT_EQ(std::get<sp::LoginResponse>(*repeated).access_token.view(), "b");

    server.answer_json(200, R"({"access_token":"new","refresh_token":"next"})");
    auto refreshed = refresh_tokens(client, base(), sp::RefreshRequest{.refresh_token = "old"});
    ASSERT_TRUE(refreshed);
    // The caller must get the new refresh token from the answer, not the "old" one it sent.
    EXPECT_EQ(refreshed->refresh_token.view(), "next");
    EXPECT_EQ(server.last_request().body, R"({"refresh_token":"old"})");
    EXPECT_EQ(server.last_request().target, "/api/v1/auth/refresh");
}

// Goes through the other requests one by one: the method, path, header or body that was sent, and
// the parts of the answer that callers depend on.
TEST_F(AccountRequests, RequestsAndTheAnswersTheirCallersRead) {
    server.answer_json(200, R"({"key_generation":2,"x":1})");
    // The blanks around the token are deliberate: the body check below expects them to arrive
    // unchanged.
    auto reset = reset_password(client, base(), sp::PasswordResetRequest{.token = " t "});
    ASSERT_TRUE(reset);
    // The answer is returned as generic JSON, so its members are read by name here.
    EXPECT_EQ((*reset)["key_generation"], 2);
    EXPECT_NE(server.last_request().body.find(R"("token":" t "})"), std::string::npos);

    server.answer_json(401, R"({"code":"auth/two_factor_invalid","retry_after_seconds":3})");
    auto refused = reset_password(client, base(), sp::PasswordResetRequest{});
    ASSERT_FALSE(refused);
    // The refusal's JSON stays available in the error, which lets a caller act on the code instead
    // of searching the message text.
    EXPECT_EQ(refused.error().body["code"], "auth/two_factor_invalid");

    server.answer_json(200, R"({"enc_recovery_key":"AA==","key_generation":1})");
    auto started = start_recovery(client, base(),
                                  sp::RecoveryStartRequest{.email = "e", .recovery_auth = "r"});
    ASSERT_TRUE(started);
    // The byte string comes through as base64 text; start_recovery does not decode it.
    EXPECT_EQ((*started)["enc_recovery_key"], "AA==");
    EXPECT_EQ(server.last_request().body, R"({"email":"e","recovery_auth":"r"})");

    // A 204 has no body, so success here also shows that setup_recovery does not try to parse one.
    server.answer(204);
    ASSERT_TRUE(setup_recovery(client, base(), "tok", sp::RecoverySetupRequest{}));
    // The token passed as "tok" must arrive behind the "Bearer " scheme.
    EXPECT_EQ(server.last_request().header("authorization"), "Bearer tok");
    EXPECT_EQ(server.last_request().target, "/api/v1/auth/recovery/setup");

    server.answer(204);
    ASSERT_TRUE(resend_verification(client, base(), "tok"));
    EXPECT_EQ(server.last_request().method, "POST");
    // A POST without a body: not even an empty JSON object is sent.
    EXPECT_EQ(server.last_request().body, "");

    // "plan" is not a member the account message knows; an added member in the answer must not
    // break decoding.
    server.answer_json(
        200,
        R"({"email":"a@b.c","email_verified":false,"item_count":3,"device_count":2,"plan":"x"})");
    auto account = get_account(client, base(), "tok");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->device_count, 2);

    server.answer(204);
    ASSERT_TRUE(delete_account(client, base(), "tok"));
    EXPECT_EQ(server.last_request().method, "DELETE");
    EXPECT_EQ(server.last_request().target, "/api/v1/auth/account");

    server.answer(204);
    ASSERT_TRUE(rename_device(client, base(), "tok", *common::Uuid::parse(kId),
                              sp::DeviceRenameRequest{.name = "Laptop"}));
    EXPECT_EQ(server.last_request().method, "PATCH");
    // The id goes into the path in the same form as kId, and only the new name is in the body.
    EXPECT_EQ(server.last_request().target, std::string("/api/v1/auth/devices/") + kId);
    EXPECT_EQ(server.last_request().body, R"({"name":"Laptop"})");

    server.answer_json(200, "[]");
    auto devices = list_devices(client, base(), "tok");
    ASSERT_TRUE(devices);
    // An empty array is a valid answer with no devices, distinct from the {} that the table above
    // expects to fail.
    EXPECT_TRUE(devices->empty());
}

// The notice returns a plain bool instead of an error, so a refusal and a missing server both end
// as false plus a log line.
TEST_F(AccountRequests, EmergencyKitNoticeNeverFails) {
    // Created before the calls, whose log lines it is asked about afterwards.
    common::LogCapture log;
    server.answer(200);
    // Two slashes are added to the base on purpose; the target below shows that they do not end up
    // in the path.
    EXPECT_TRUE(notify_emergency_kit_downloaded(client, base() + "//", "tok"));
    EXPECT_EQ(server.last_request().target, "/api/v1/auth/account/emergency-kit/downloaded");
    EXPECT_EQ(server.last_request().body, "{}");

    server.answer(500);
    EXPECT_FALSE(notify_emergency_kit_downloaded(client, base(), "tok"));
    // A refusing status is logged as a warning with the status text, as the return value alone
    // cannot tell why it failed.
    EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                             "emergency-kit/downloaded → HTTP 500 Internal Server Error"));

    std::string closed;
    {
        // The same device as in the transport test: the address outlives its server, so the
        // connection is refused.
        ScriptedServer gone;
        closed = gone.origin();
    }
    EXPECT_FALSE(notify_emergency_kit_downloaded(client, closed, "tok"));
    // Only the beginning is matched, since the rest of the line depends on the address the server
    // happened to get.
    EXPECT_TRUE(log.contains_substring("emergency-kit/downloaded notify failed: error sending"));
}

// A new authenticator's secret and link reach the screen and the QR code: a control
// character in either refuses the answer, of the set-up and of the rotation alike.
TEST_F(AccountRequests, ATwoFactorSecretWithControlCharactersIsRefused) {
    // secret and uri are pieces of JSON text, placed between quotes without further escaping.
    struct Case {
        const char* name;
        const char* secret;
        const char* uri;
        bool refused;
    };
    // The doubled backslashes matter: C++ turns "\\n" into a JSON escape, so the control character
    // appears only after decoding. A raw one would make the JSON itself invalid and test something
    // else. The limits are covered from both sides: U+007F and U+009B are refused, while U+00E9,
    // past the C1 range that ends at U+009F, is accepted.
    const Case cases[] = {
        {"plain", "JBFHX9CSUMMI2IFV", "otpauth://totp/Corvane:a%40b.c?secret=JBFHX9CSUMMI2IFV",
         false},
        {"newline in the secret", "JBSW\\nY3DP", "otpauth://totp/x", true},
        {"escape in the secret", "\\u001b[2JJBSW", "otpauth://totp/x", true},
        {"tab in the link", "JBSW", "otpauth://totp/x\\t?secret=JBSW", true},
        {"delete in the link", "JBSW", "otpauth://totp/x\\u007f", true},
        {"C1 control in the link", "JBSW", "otpauth://totp/x\\u009b31m", true},
        {"non-ASCII letter in the link", "JBSW", "otpauth://totp/caf\\u00e9", false},
    };
    // Ends with a comma, so it can be put straight in front of the shared members.
    const std::string rotation_id = std::string(R"("rotation_id":")") + kId + R"(",)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written without braces, so that the set-up and the rotation answers are built from the
        // same members and differ only in rotation_id.
        const std::string fields = std::string(R"("secret_base32":")") + c.secret +
                                   R"(","otpauth_uri":")" + c.uri + R"(")";
        server.answer_json(200, "{" + fields + "}");
        auto setup = setup_two_factor(client, base(), "t");
        // Scripted after the set-up call has finished, so each request meets its own answer.
        server.answer_json(200, "{" + rotation_id + fields + "}");
        auto rotation = start_two_factor_rotation(client, base(), "t", {});
        // Reduces two results of different types to an optional error, empty on success, so that
        // one set of checks covers both requests.
        for (const auto& error : {setup ? std::optional<CoreError>() : setup.error(),
                                  rotation ? std::optional<CoreError>() : rotation.error()}) {
            EXPECT_EQ(error.has_value(), c.refused);
            // The text is compared only where a refusal was expected and did occur; a mismatch has
            // already been reported by the line above.
            if (error && c.refused) {
                // The whole error is compared, which shows that the refusal comes from the
                // control-character check and not from a decoding failure.
                EXPECT_EQ(*error, CoreError::other(std::string(kTwoFactorSecretRefused)));
            }
        }
    }
}

}  // namespace account_requests_test
}  // namespace
}  // namespace corvane::core::rest
