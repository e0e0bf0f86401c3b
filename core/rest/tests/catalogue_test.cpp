// The standard rows of the catalogue: every one reachable through its typed request
// with its method, path, bearer and body, its answer decoded; then the edges of the
// second-factor, passkey, master-password, attachment, sharing and emergency rows.
#include <gtest/gtest.h>

#include <functional>

#include "common/json/json.hpp"
#include "core/rest/account_passkeys.hpp"
#include "core/rest/attachments.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/emergency.hpp"
#include "core/rest/master_password.hpp"
#include "core/rest/shares.hpp"
#include "core/rest/tests/scripted_server.hpp"
#include "core/rest/two_factor.hpp"

namespace corvane::core::rest {
namespace {
namespace catalogue_test {

using testing::ScriptedServer;
namespace sp = sync_protocol;
using Value = common::json::Value;

// Lower-case spelling used by the expected paths and bodies. kUuid below is parsed from the same
// digits in upper case, so a row that compares an id also shows that the id goes out in lower
// case.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Dereferenced without a check because the literal is a well-formed UUID. Being at namespace
// scope, it can be named by the captureless lambdas of the row table.
const common::Uuid kUuid = *common::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");

// Answers rows 4 and 34: verifying by code and verifying by passkey are both given this same login
// payload.
const std::string kLogin =
    R"({"access_token":"a","refresh_token":"r","enc_symmetric_key":[1],"kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4},"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key_generation":1,"enc_vault_key":[2],"enc_share_ed25519_sk":[3],"enc_share_x25519_sk":[4],"share_ed25519_pk":[5],"share_x25519_pk":[6]})";
// Answers the two calls that start a passkey ceremony, rows 27 and 33.
const std::string kCeremony =
    R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","options":{"publicKey":{}}})";
// Answers the status query of row 19 and also the rotation confirmation of row 24, which has to
// decode the same shape.
const std::string kStatus = R"({"enabled":true,"recovery_codes_remaining":10})";
const std::string kRotation =
    R"({"rotation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","secret_base32":"S","otpauth_uri":"u"})";
// Embedded as the item member in the answer of row 53; it is not sent on its own.
const std::string kItem =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"folder_id":null,"favorite":false})";
// A complete share. Rows 51 and 53 decode it, and SharingEdges puts it in front of a broken
// element, so the failure there can only come from the second element.
const std::string kShare =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","recipient_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ephemeral_x25519_pk":[1],"enc_item_key_for_recipient":[2],"permission":"view","signature":[3],"revision_wraps":0,"created_at":"2024-05-01T12:00:00Z"})";
const std::string kContact =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantee_email":"g","status":"s","wait_hours":0,"permission":"view","created_at":"2024-05-01T12:00:00Z"})";

using Call = std::function<std::optional<CoreError>(const Transport&, const std::string&)>;

// Gives requests with different result types one common signature, so that they fit in one table.
// The decoded value is dropped and only the outcome survives: nullopt for success, otherwise the
// error. A test that needs the value has to call the request directly.
template <class F>
Call call(F f) {
    // The callable is captured by value, so the returned Call stays usable after the temporary
    // lambda passed to call() is gone.
    return [f](const Transport& client, const std::string& base) -> std::optional<CoreError> {
        auto result = f(client, base);
        if (result) return std::nullopt;
        // The result is a local about to be destroyed, so its error can be moved out instead of
        // copied.
        return std::move(result.error());
    };
}

// One request with its script and its expectations: status and answer are what the server replies,
// while method, target, bearer and body are what it must have received.
struct Row {
    // Only a label for the failure trace, not a key: 43 stands twice, once with an item filter and
    // once without.
    int number;
    Call request;
    std::uint16_t status;
    std::string answer;
    const char* method;
    std::string target;  // after the base's path
    // True demands exactly "Bearer t", the token the rows pass; false demands that the header is
    // absent, as for the calls that carry a pending token in the body instead.
    bool bearer;
    std::string body;  // "-": not compared
};

// Each test gets its own server and client, so queued answers and recorded requests do not leak
// from one test into the next.
class Catalogue : public ::testing::Test {
protected:
    // Computed at run time because the server's port is known only once its socket is bound.
    std::string base() const { return server.origin() + "/api/v1"; }

    // Declared before client, hence constructed first and destroyed last: the client is gone
    // before the server shuts its sockets.
    ScriptedServer server;
    CurlTransport client{{.timeout = kApplicationTimeout}};
};

// Sends the rows one after another over the same client and server. It checks that the answer
// decodes and what went over the wire, but not the decoded values, which call() discards.
TEST_F(Catalogue, EveryStandardRowIsReachable) {
    const std::string id(kId);
    // Expected texts with an id are joined from raw strings: R"({"contact_id":")" + id + R"("})"
    // gives {"contact_id":"67e5..."}. Bodies are compared as text, so the order of the members
    // matters as well as their values.
    const Row rows[] = {
        {4, call([](auto& c, auto& b) {
             // An absent device_name must be written as null, not left out, as the expected body
             // shows.
             return verify_two_factor(c, b,
                                      sp::TwoFactorVerifyRequest{.pending_token = "p",
                                                                 .code_or_recovery = "1",
                                                                 .device_name = std::nullopt,
                                                                 .device_type = "desktop"});
         }),
         200, kLogin, "POST", "/auth/2fa/verify", false,
         R"({"pending_token":"p","code_or_recovery":"1","device_name":null,"device_type":"desktop"})"},
        {18, call([](auto& c, auto& b) { return setup_two_factor(c, b, "t"); }), 200,
         R"({"secret_base32":"S","otpauth_uri":"u"})", "POST", "/auth/2fa/setup", true, "{}"},
        {19, call([](auto& c, auto& b) { return two_factor_status(c, b, "t"); }), 200, kStatus,
         "GET", "/auth/2fa/status", true, ""},
        {20, call([](auto& c, auto& b) {
             return confirm_two_factor(c, b, "t", sp::TwoFactorConfirmRequest{.code = "123456"});
         }),
         200, R"({"recovery_codes":["a"]})", "POST", "/auth/2fa/confirm", true,
         R"({"code":"123456"})"},
        {21, call([](auto& c, auto& b) {
             // The scripted 200 has an empty body, which must count as success here.
             return disable_two_factor(c, b, "t", sp::TwoFactorDisableRequest{.auth_hash = "h"});
         }),
         200, "", "POST", "/auth/2fa/disable", true, R"({"auth_hash":"h"})"},
        {22, call([](auto& c, auto& b) {
             // Takes the same request type as disabling, so the body is again just auth_hash.
             return regenerate_recovery_codes(c, b, "t",
                                              sp::TwoFactorDisableRequest{.auth_hash = "h"});
         }),
         200, R"({"recovery_codes":[]})", "POST", "/auth/2fa/recovery-codes/regenerate", true,
         R"({"auth_hash":"h"})"},
        {23, call([](auto& c, auto& b) {
             return start_two_factor_rotation(
                 c, b, "t",
                 sp::TwoFactorRotationRequest{.auth_hash = "h", .code_or_recovery = "1"});
         }),
         200, kRotation, "POST", "/auth/2fa/rotation", true,
         R"({"auth_hash":"h","code_or_recovery":"1"})"},
        {24, call([](auto& c, auto& b) {
             return confirm_two_factor_rotation(
                 c, b, "t", sp::TwoFactorRotationConfirmRequest{.rotation_id = kUuid, .code = "2"});
         }),
         200, kStatus, "POST", "/auth/2fa/rotation/confirm", true,
         R"({"rotation_id":")" + id + R"(","code":"2"})"},
        {25, call([](auto& c, auto& b) { return cancel_two_factor_rotation(c, b, "t", kUuid); }),
         204, "", "DELETE", "/auth/2fa/rotation/" + id, true, ""},
        {26, call([](auto& c, auto& b) { return list_account_passkeys(c, b, "t"); }), 200,
         R"({"available":true,"credentials":[]})", "GET", "/auth/passkeys", true, ""},
        {27, call([](auto& c, auto& b) {
             // No ceremony id exists yet at this point; the answer supplies one, and the finish
             // and abandon calls below take such an id, in the body and in the path respectively.
             return start_passkey_registration(
                 c, b, "t",
                 sp::PasskeyRegisterStartRequest{
                     .auth_hash = "h", .code_or_recovery = "c", .name = "n"});
         }),
         200, kCeremony, "POST", "/auth/passkeys/register/start", true,
         R"({"auth_hash":"h","code_or_recovery":"c","name":"n"})"},
        {28, call([](auto& c, auto& b) {
             // The credential is a free JSON value and must be nested unchanged: the object
             // {"id":"x"} appears as such in the body, not as a quoted string.
             return finish_passkey_registration(
                 c, b, "t",
                 sp::PasskeyRegisterFinishRequest{.ceremony_id = kUuid,
                                                  .credential = Value::object({{"id", "x"}})});
         }),
         200, "{}", "POST", "/auth/passkeys/register/finish", true,
         R"({"ceremony_id":")" + id + R"(","credential":{"id":"x"}})"},
        {29, call([](auto& c, auto& b) { return abandon_passkey_registration(c, b, "t", kUuid); }),
         204, "", "DELETE", "/auth/passkeys/register/" + id, true, ""},
        {30, call([](auto& c, auto& b) {
             // A literal null is accepted as the answer, since nothing in it is needed.
             return rename_account_passkey(c, b, "t", kUuid, sp::PasskeyRenameRequest{.name = "n"});
         }),
         200, "null", "PATCH", "/auth/passkeys/" + id, true, R"({"name":"n"})"},
        {31, call([](auto& c, auto& b) {
             // A DELETE that carries a body: the proof of identity has to reach the server
             // together with the path of the passkey.
             return revoke_account_passkey(
                 c, b, "t", kUuid,
                 sp::PasskeyRevokeRequest{.auth_hash = "h", .code_or_recovery = "c"});
         }),
         204, "", "DELETE", "/auth/passkeys/" + id, true,
         R"({"auth_hash":"h","code_or_recovery":"c"})"},
        {32, call([](auto& c, auto& b) {
             // Runs before login is complete, so there is no access token to send; the pending
             // token in the body takes its place. The next two rows work the same way.
             return passkey_second_factor_available(
                 c, b, sp::PasskeyPendingRequest{.pending_token = "p"});
         }),
         200, R"({"available":false})", "POST", "/auth/2fa/passkey/available", false,
         R"({"pending_token":"p"})"},
        {33, call([](auto& c, auto& b) {
             return start_passkey_second_factor(c, b,
                                                sp::PasskeyPendingRequest{.pending_token = "p"});
         }),
         200, kCeremony, "POST", "/auth/2fa/passkey/start", false, R"({"pending_token":"p"})"},
        {34, call([](auto& c, auto& b) {
             // Filled member by member, with device_type left alone; the expected body still holds
             // "desktop", so that is the default of the request type.
             sp::PasskeyVerifyRequest body;
             body.ceremony_id = kUuid;
             body.credential = Value::object();
             body.pending_token = "p";
             return verify_passkey_second_factor(c, b, body);
         }),
         200, kLogin, "POST", "/auth/2fa/passkey/verify", false,
         R"({"ceremony_id":")" + id +
             R"(","credential":{},"device_type":"desktop","pending_token":"p"})"},
        {35, call([](auto& c, auto& b) {
             // A default request suffices to check the route and the decoding; "-" leaves its long
             // body out of the comparison.
             return init_master_password_change(c, b, "t", sp::MasterPasswordChangeInitRequest{});
         }),
         200,
         R"({"session_id":")" + id +
             R"(","upload_batch_limit":50,"expires_at":"2024-05-01T12:00:00Z"})",
         "POST", "/auth/master-password/change/init", true, "-"},
        {36, call([](auto& c, auto& b) {
             // An empty batch must still write both arrays as [] instead of omitting them.
             return upload_master_password_batch(c, b, "t", kUuid,
                                                 sp::MasterPasswordChangeBatchRequest{});
         }),
         200, R"({"items_uploaded":0,"items_expected":0})", "POST",
         "/auth/master-password/change/" + id + "/batch", true, R"({"items":[],"folders":[]})"},
        {37, call([](auto& c, auto& b) { return commit_master_password_change(c, b, "t", kUuid); }),
         200, R"({"key_generation":2,"new_revision":5})", "POST",
         "/auth/master-password/change/" + id + "/commit", true, "{}"},
        {38, call([](auto& c, auto& b) { return abort_master_password_change(c, b, "t", kUuid); }),
         200, "{}", "POST", "/auth/master-password/change/" + id + "/abort", true, "{}"},
        {42, call([](auto& c, auto& b) {
             // Body not compared, as with the other default-built requests marked "-".
             return create_attachment(c, b, "t", sp::CreateAttachmentRequest{});
         }),
         200, R"({"attachment_id":")" + id + R"(","upload_chunk_size":1048576})", "POST",
         "/sync/attachments", true, "-"},
        {43, call([](auto& c, auto& b) { return list_attachments(c, b, "t", kUuid); }), 200, "[]",
         "GET", "/sync/attachments?item_id=" + id, true, ""},
        {43, call([](auto& c, auto& b) { return list_attachments(c, b, "t", std::nullopt); }), 200,
         "[]", "GET", "/sync/attachments", true, ""},
        {44, call([](auto& c, auto& b) {
             // The index 3 ends the path and the two bytes travel raw, as 09 08, not as a JSON
             // array. The answer is not JSON although it is labelled so, and the row still has to
             // succeed, which means the body of a 201 is not parsed.
             return upload_attachment_chunk(c, b, "t", kUuid, 3, std::vector<std::uint8_t>{9, 8});
         }),
         201, "ignored", "POST", "/sync/attachments/" + id + "/chunks/3", true, "\x09\x08"},
        {45, call([](auto& c, auto& b) { return download_attachment_chunk(c, b, "t", kUuid, 0); }),
         200, "chunk", "GET", "/sync/attachments/" + id + "/chunks/0", true, ""},
        {46, call([](auto& c, auto& b) { return commit_attachment(c, b, "t", kUuid); }), 200, "{}",
         "POST", "/sync/attachments/" + id + "/commit", true, "{}"},
        {47, call([](auto& c, auto& b) { return attachment_status(c, b, "t", kUuid); }), 200,
         R"({"id":")" + id + R"(","status":"pending","uploaded_chunks":[0],"chunk_count":2})",
         "GET", "/sync/attachments/" + id + "/status", true, ""},
        {48, call([](auto& c, auto& b) { return remove_attachment(c, b, "t", kUuid); }), 204, "",
         "DELETE", "/sync/attachments/" + id, true, ""},
        {49, call([](auto& c, auto& b) { return get_recipient_pubkeys(c, b, "t", "a+b@c.d"); }),
         200,
         R"({"user_id":")" + id +
             R"(","email":"a+b@c.d","x25519_pk":[],"ed25519_pk":[],"fingerprint":[]})",
         "GET", "/users/a%2Bb%40c.d/share-pubkeys", true, ""},
        {50,
         call([](auto& c, auto& b) { return create_share(c, b, "t", sp::CreateShareRequest{}); }),
         201, R"({"id":")" + id + R"("})", "POST", "/shares", true, "-"},
        {51, call([](auto& c, auto& b) { return list_sent_shares(c, b, "t"); }), 200,
         "[" + kShare + "]", "GET", "/shares/sent", true, ""},
        {52, call([](auto& c, auto& b) { return list_received_shares(c, b, "t"); }), 200, "[]",
         "GET", "/shares/inbox", true, ""},
        {53, call([](auto& c, auto& b) { return get_shared_item(c, b, "t", kUuid); }), 200,
         R"({"share":)" + kShare + R"(,"sender_email":"s","sender_pk_fingerprint":[],"item":)" +
             kItem + "}",
         "GET", "/shares/" + id + "/item", true, ""},
        {54, call([](auto& c, auto& b) { return dismiss_share(c, b, "t", kUuid); }), 204, "",
         "POST", "/shares/" + id + "/dismiss", true, ""},
        {55, call([](auto& c, auto& b) { return revoke_share(c, b, "t", kUuid); }), 204, "",
         "DELETE", "/shares/" + id, true, ""},
        {56, call([](auto& c, auto& b) { return list_emergency_contacts(c, b, "t"); }), 200,
         "[" + kContact + "]", "GET", "/emergency-contacts", true, ""},
        {57, call([](auto& c, auto& b) { return list_incoming_emergency_contacts(c, b, "t"); }),
         200, "[]", "GET", "/emergency-contacts/incoming", true, ""},
        {58, call([](auto& c, auto& b) {
             return invite_emergency_contact(c, b, "t", sp::EmergencyContactInvite{});
         }),
         200, "{}", "POST", "/emergency-contacts/invite", true, "-"},
        {59, call([](auto& c, auto& b) { return accept_emergency_contact(c, b, "t", kUuid); }), 200,
         "{}", "POST", "/emergency-contacts/" + id + "/accept", true, "{}"},
        {60, call([](auto& c, auto& b) {
             // The contact id goes into the path only; the default request forms the body, which
             // is not compared.
             return rotate_emergency_contact(c, b, "t", kUuid, sp::EmergencyRotateRequest{});
         }),
         200, "{}", "POST", "/emergency-contacts/" + id + "/rotate", true, "-"},
        {61, call([](auto& c, auto& b) { return revoke_emergency_contact(c, b, "t", kUuid); }), 204,
         "", "DELETE", "/emergency-contacts/" + id, true, ""},
        {62, call([](auto& c, auto& b) {
             // The answer's "r" and "x" are neither a UUID nor a timestamp, and the row must still
             // succeed, so both have to be read as plain text.
             return request_emergency_access(c, b, "t",
                                             sp::EmergencyAccessRequest{.contact_id = kUuid});
         }),
         200, R"({"id":"r","auto_approve_at":"x"})", "POST", "/emergency-access/request", true,
         R"({"contact_id":")" + id + R"("})"},
        {63, call([](auto& c, auto& b) { return approve_emergency_request(c, b, "t", kUuid); }),
         200, "{}", "POST", "/emergency-access/requests/" + id + "/approve", true, "{}"},
        {64, call([](auto& c, auto& b) { return reject_emergency_request(c, b, "t", kUuid); }), 200,
         "{}", "POST", "/emergency-access/requests/" + id + "/reject", true, "{}"},
        {65, call([](auto& c, auto& b) { return get_emergency_vault(c, b, "t", kUuid); }), 200,
         R"({"enc_vault_key_for_grantee":[],"grantor_signature":[],"grantor_user_id":")" + id +
             R"(","items":[],"folders":[]})",
         "GET", "/emergency-access/vault?request_id=" + id, true, ""},
    };
    // Each pass queues one answer for one request. Were a call to send a second request, that one
    // would find the queue empty and get the server's fallback 404.
    for (const auto& row : rows) {
        // Names the row in every failure reported during this pass; without it all rows would
        // report the same source lines.
        SCOPED_TRACE("row " + std::to_string(row.number));
        // The JSON content type is attached to all answers, even to the raw chunk of row 45, so
        // that download must return its bytes without looking at this header.
        server.answer(row.status, row.answer, {{"Content-Type", "application/json"}});
        const auto failure = row.request(client, base());
        // The streamed part is evaluated only when the expectation fails, that is, when failure
        // holds an error, so the dereference does not touch an empty optional.
        EXPECT_FALSE(failure) << failure->message();
        // Complete by now: the server records a request before it replies, and the client has
        // already returned.
        const auto request = server.last_request();
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.target, "/api/v1" + row.target);
        // Compares optionals, so a header that should not be there fails the row just as a missing
        // or different one does.
        EXPECT_EQ(request.header("authorization"),
                  row.bearer ? std::optional<std::string>("Bearer t") : std::nullopt);
        if (row.body != "-") {
            EXPECT_EQ(request.body, row.body);
        }
    }
}

// Checks how a refusal is sorted: 401 becomes the expired-login error, another status becomes an
// auth request error with a code, and only an undecodable success is reported as a network error.
TEST_F(Catalogue, RefusalsOnAuthenticationPathsAreNeverNetworkErrors) {
    server.answer(401);
    auto expired = two_factor_status(client, base(), "t");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), CoreError::auth_expired());

    // Both the code and the delay must be taken from the body: 30 seconds here, against 0 below
    // where the body has none.
    server.answer_json(400, R"({"code":"auth/passkey_invalid","retry_after_seconds":30})");
    auto refused = start_passkey_registration(client, base(), "t", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::auth_request("auth/passkey_invalid", 30));

    // With no body to supply a code, the general "auth/unavailable" has to stand in for it.
    server.answer(500);
    auto unavailable = list_account_passkeys(client, base(), "t");
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), CoreError::auth_request("auth/unavailable", 0));

    // 204 reads as null: a ceremony cannot be null.
    server.answer(204);
    auto no_ceremony = start_passkey_second_factor(client, base(), {});
    ASSERT_FALSE(no_ceremony);
    EXPECT_EQ(no_ceremony.error(), CoreError::network("error decoding response body"));
    server.answer(204);
    // Same null as above but read as a plain Value, for which null is a legal result. The pair
    // shows that the target type decides, not the status 204.
    auto null_value =
        passkey_request<Value>(client, Method::Get, base(), "/auth/passkeys", "t", std::nullopt);
    ASSERT_TRUE(null_value);
    EXPECT_TRUE(null_value->is_null());
}

// Covers chunk sizes at their limits, then the wording of errors for calls that answer with bytes
// or with nothing.
TEST_F(Catalogue, AttachmentChunks) {
    // An empty 200 is a valid chunk of zero bytes, not a failed download.
    server.answer(200, "");
    auto empty = download_attachment_chunk(client, base(), "t", kUuid, 1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A chunk of exactly the upload maximum must come back whole.
    const std::string chunk(sp::kMaxAttachmentChunkBytes, '\x7f');
    server.answer(200, chunk);
    auto full = download_attachment_chunk(client, base(), "t", kUuid, 1);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), chunk.size());

    // One byte beyond the download limit has to fail instead of returning a truncated chunk.
    server.answer(200, std::string(kMaxDownloadedChunkBytes + 1, 'x'));
    auto oversized = download_attachment_chunk(client, base(), "t", kUuid, 1);
    ASSERT_FALSE(oversized);
    // Only the kind and the start of the text are checked; the rest of the message is left open.
    EXPECT_EQ(oversized.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(oversized.error().text().starts_with("download_chunk → "))
        << oversized.error().text();

    // Uploading nothing must still send a request, with an empty body and no content type.
    server.answer(200, "");
    ASSERT_TRUE(upload_attachment_chunk(client, base(), "t", kUuid, 0, {}));
    EXPECT_EQ(server.last_request().body, "");
    EXPECT_FALSE(server.last_request().header("content-type"));

    // The request is stored as a callable because it may run only after its 500 has been queued in
    // the loop below.
    struct Case {
        std::function<std::optional<CoreError>()> request;
        std::string text;
    };
    // The status call puts its URL into the error text, and the port differs from run to run, so
    // this expectation has to be built here.
    const std::string status_url = base() + "/sync/attachments/" + kId + "/status";
    // The calls with a fixed label report only the status line and drop the service's message.
    // attachment_status is the contrast: it names the URL and appends the message.
    const Case cases[] = {
        {[&] {
             // call() builds the wrapper and the trailing parentheses run it at once; the outer
             // lambda supplies the fixture's client and base.
             return call([](auto& c, auto& b) {
                 return upload_attachment_chunk(c, b, "t", kUuid, 0, {});
             })(client, base());
         },
         "upload_chunk → 500 Internal Server Error"},
        {[&] {
             return call([](auto& c, auto& b) {
                 return download_attachment_chunk(c, b, "t", kUuid, 0);
             })(client, base());
         },
         "download_chunk → 500 Internal Server Error"},
        {[&] {
             return call([](auto& c, auto& b) { return remove_attachment(c, b, "t", kUuid); })(
                 client, base());
         },
         "delete attachment → 500 Internal Server Error"},
        {[&] {
             return call([](auto& c, auto& b) { return attachment_status(c, b, "t", kUuid); })(
                 client, base());
         },
         status_url + " → 500 Internal Server Error: the service's own message"},
        {[&] {
             return call([](auto& c, auto& b) { return dismiss_share(c, b, "t", kUuid); })(client,
                                                                                           base());
         },
         "dismiss share → 500 Internal Server Error"},
        {[&] {
             return call([](auto& c, auto& b) { return revoke_share(c, b, "t", kUuid); })(client,
                                                                                          base());
         },
         "revoke → 500 Internal Server Error"},
        {[&] {
             // Expects the same text as revoking a share, so the message alone does not tell the
             // two apart.
             return call([](auto& c, auto& b) {
                 return revoke_emergency_contact(c, b, "t", kUuid);
             })(client, base());
         },
         "revoke → 500 Internal Server Error"},
    };
    // All cases get the same 500 with a message, so the differences in the text come from the
    // calls alone.
    for (const auto& c : cases) {
        server.answer_json(500, R"({"message":"the service's own message"})");
        const auto failure = c.request();
        // Fatal on purpose: the next line dereferences failure.
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, CoreError::network(c.text));
    }
}

// Covers escaping of the address in the path, the lenient reading of a created share and the
// strict reading of lists.
TEST_F(Catalogue, SharingEdges) {
    struct Encoding {
        const char* in;
        const char* out;
    };
    // Letters, digits and - . _ ~ stay as they are, and other bytes become %XX in upper-case hex.
    // A space is %20, not a plus sign, and escaping goes byte by byte, so the two UTF-8 bytes C3
    // A9 give %C3%A9.
    const Encoding encodings[] = {
        {"a@b.c", "a%40b.c"},       {"x+y", "x%2By"},       {"Az09-._~", "Az09-._~"},
        {"a b/c%", "a%20b%2Fc%25"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
    };
    for (const auto& e : encodings) EXPECT_EQ(urlencoding(e.in), e.out) << e.in;

    // An empty address is not caught before sending: the request goes out with an empty path
    // segment, and the 404 makes it fail.
    server.answer_json(404, "{}");
    EXPECT_FALSE(get_recipient_pubkeys(client, base(), "t", ""));
    EXPECT_EQ(server.last_request().target, "/api/v1/users//share-pubkeys");

    // The share exists once the service said 2xx: an answer without a text id gives the
    // empty id, and only an answer that is not JSON fails.
    const struct {
        const char* body;
        const char* id;
    } created[] = {
        {"{}", ""},
        {R"({"id":5})", ""},
        {"[]", ""},
        {R"({"id":"not-a-uuid","other":1})", "not-a-uuid"},
    };
    // An id of the wrong type counts as missing, and a text id is passed on unchecked, even
    // "not-a-uuid".
    for (const auto& c : created) {
        server.answer_json(201, c.body);
        auto id = create_share(client, base(), "t", {});
        ASSERT_TRUE(id) << c.body;
        EXPECT_EQ(*id, c.id) << c.body;
    }
    server.answer(201, "<html>");
    auto not_json = create_share(client, base(), "t", {});
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error(), CoreError::network("error decoding response body"));

    // The first element is valid and the second lacks nearly every member. One bad element must
    // reject the whole list, not be skipped.
    server.answer_json(200, "[" + kShare + R"(,{"id":"x"}])");
    auto bad_list = list_received_shares(client, base(), "t");
    ASSERT_FALSE(bad_list);
    EXPECT_EQ(bad_list.error(), CoreError::network("error decoding response body"));
}

// Separates calls whose answer carries nothing, which tolerate an empty or null body, from calls
// whose answer is used, where a missing member is an error.
TEST_F(Catalogue, AnswersNobodyUsesMayBeEmptyButAUsedOneMayNot) {
    server.answer(200, "");
    EXPECT_TRUE(accept_emergency_contact(client, base(), "t", kUuid));
    server.answer(200, "null");
    EXPECT_TRUE(abort_master_password_change(client, base(), "t", kUuid));
    server.answer(200, "null");
    EXPECT_TRUE(commit_attachment(client, base(), "t", kUuid));
    // The null in a 200 just above passes, yet 204 fails for the same call, so this call does not
    // take every 2xx status as success.
    server.answer(204, "");
    EXPECT_FALSE(commit_attachment(client, base(), "t", kUuid));
    // Tolerance ends at text that is not JSON, even when the call has no use for the content.
    server.answer(200, "<html>");
    EXPECT_FALSE(invite_emergency_contact(client, base(), "t", {}));

    // The same empty 200 that accept_emergency_contact tolerates fails here, because the answer's
    // members are needed.
    server.answer(200, "");
    auto request = request_emergency_access(client, base(), "t", {});
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), CoreError::network("error decoding response body"));

    server.answer_json(200, R"({"key_generation":2})");
    auto commit = commit_master_password_change(client, base(), "t", kUuid);
    ASSERT_FALSE(commit);  // new_revision is required

    // The limit is clamped to 1 through 100: 0 and -5 rise to 1, 50 passes through and 101 drops
    // to 100. The lower bound keeps a batch from being empty or negative in size.
    EXPECT_EQ(effective_batch_limit(0), 1);
    EXPECT_EQ(effective_batch_limit(-5), 1);
    EXPECT_EQ(effective_batch_limit(50), 50);
    EXPECT_EQ(effective_batch_limit(101), 100);
}

}  // namespace catalogue_test
}  // namespace
}  // namespace corvane::core::rest
