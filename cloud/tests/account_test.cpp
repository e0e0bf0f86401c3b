// Devices, the account summary and deletion, e-mail verification, recovery by
// recovery code and the password reset, over HTTP.
#include <gtest/gtest.h>

#include "cloud/tests/fixture.hpp"
#include "common/encoding.hpp"

namespace corvane::cloud::testing {
namespace {
namespace account_test {

using std::chrono::seconds;

// A recovery proof and its doubled form (SHA-256 of the 64-character text).
constexpr const char* kRecoveryAuth =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Drives the account endpoints of an in-process service over real HTTP, with a fresh server for
// each test and time moved by hand. The fixture registers one account and signs it in twice, so
// that a test can act through one session and watch the effect on the other. Request bodies come
// from small builders whose byte arrays carry distinct fill values, and a later answer shows by
// its fill which request a stored key came from. Tokens, codes and row counts that HTTP does not
// give out are read through the server's control calls. Tests that need other service options
// build their own server.
class Account : public ::testing::Test {
protected:
    // Two sessions of one account: `a` usually acts, `b` shows what happens to a device that did
    // nothing. The sign-in order also matters, as the device list is expected to give Laptop
    // before Desk.
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        a = sign_in(server.port(), "ann@example.com", kHash, "Laptop");
        b = sign_in(server.port(), "ann@example.com", kHash, "Desk");
    }
    // A null `body` is sent as an empty one, not as the text "null", so callers pass nullptr for
    // requests without a body. An empty `token` leaves the authorization header out altogether.
    Reply call(const std::string& method, const std::string& target, const Json& body,
               const std::string& token = {}) {
        return send(server.port(), method, target, body.is_null() ? "" : common::json::dump(body),
                    token.empty() ? HeaderList{} : bearer(token));
    }
    // The four sealed fields differ in their fill (21 to 24), so a mix-up between them would show
    // in the answer of the recovery start. The last field is the doubled form of kRecoveryAuth;
    // change one and the other must follow, or each recovery that should succeed is refused.
    Json recovery_setup_body() {
        return Json{{"enc_recovery_key", byte_array(48, 21)},
                    {"enc_recovery_v1_share_ed25519_sk", byte_array(48, 22)},
                    {"enc_recovery_v1_share_x25519_sk", byte_array(48, 23)},
                    {"enc_recovery_v1_vault_key", byte_array(48, 24)},
                    {"recovery_auth_hash_doubled",
                     "2a8abfa8cb9906290437854193ca6bca41d4d4e26d1d454bd66a35158095e737"}};
    }
    // Sets the new password's doubled hash, so a sign-in after the recovery must use kOtherHash.
    // Fills 31 to 34 are apart from those of the setup body, which lets a test see that the sealed
    // keys were really replaced.
    Json complete_body(const std::string& recovery_auth,
                       const std::string& email = "ann@example.com") {
        return Json{{"auth_hash_doubled", kOtherDoubled},
                    {"email", email},
                    {"enc_share_ed25519_sk", byte_array(60, 31)},
                    {"enc_share_x25519_sk", byte_array(60, 32)},
                    {"enc_symmetric_key", byte_array(60, 33)},
                    {"enc_vault_key", byte_array(60, 34)},
                    {"kdf_params", kdf_json()},
                    {"recovery_auth", recovery_auth}};
    }
    // A reset sends a whole new registration plus the token. The public signing key gets fill 41
    // in place of the registered one, which a sign-in shows as fill 5, so the test can tell a
    // replaced key from a kept one.
    Json reset_body(const std::string& token, const std::string& email = "ann@example.com") {
        Json body = register_body(email, kOtherDoubled);
        body["share_ed25519_pk"] = byte_array(32, 41);
        body["token"] = token;
        return body;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
    // caller gets an empty string and goes on. Each call also counts against the three reset
    // requests an hour that the service allows per address.
    std::string reset_token() {
        EXPECT_EQ(call("POST", "/auth/forgot-password", Json{{"email", "ann@example.com"}}).status,
                  204u);
        return server.last_reset_token("ann@example.com").value_or("");
    }
    // The ASSERT here ends this helper and not the test that called it, so after a failed setup
    // the test still runs on and reports further failures.
    void set_up_recovery() {
        const auto setup =
            call("POST", "/auth/recovery/setup", recovery_setup_body(), a.access_token);
        ASSERT_EQ(setup.status, 204u) << setup.body;
    }
    TestServer server;
    SignedIn a;
    SignedIn b;
};

// The steps build on each other: the refused requests come while both devices exist, and the
// revocation comes last because it changes the counts.
TEST_F(Account, DevicesAreListedRenamedAndRevoked) {
    const auto renamed = call("PATCH", "/auth/devices/" + b.device_id,
                              Json{{"name", "  Office PC "}}, a.access_token);
    // The name was sent with blanks on both sides, and the list below shows it without them.
    EXPECT_EQ(renamed.status, 204u) << renamed.body;
    const auto listed = call("GET", "/auth/devices", nullptr, a.access_token).json();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Laptop");
    EXPECT_EQ(listed[1]["name"], "Office PC");

    // A name of blanks alone is empty once trimmed, and a body without `name` is malformed; both
    // are refused with 400 before anything changes.
    EXPECT_EQ(
        call("PATCH", "/auth/devices/" + b.device_id, Json{{"name", "  "}}, a.access_token).status,
        400u);
    EXPECT_EQ(
        call("PATCH", "/auth/devices/" + b.device_id, Json{{"title", "x"}}, a.access_token).status,
        400u);
    // A well-formed id that belongs to no device gives 404 for a rename and for a removal alike.
    const std::string unknown = uuid_text(77);
    EXPECT_EQ(call("PATCH", "/auth/devices/" + unknown, Json{{"name", "x"}}, a.access_token).status,
              404u);
    EXPECT_EQ(call("DELETE", "/auth/devices/" + unknown, nullptr, a.access_token).status, 404u);
    // The device path takes the canonical id only.
    std::string upper = b.device_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This has to come before the real removal: the device still exists here, so the 404 can only
    // be due to the spelling of the id.
    EXPECT_EQ(call("DELETE", "/auth/devices/" + upper, nullptr, a.access_token).status, 404u);

    EXPECT_EQ(call("DELETE", "/auth/devices/" + b.device_id, nullptr, a.access_token).status, 204u);
    // A revoked device is treated as unknown, so a second removal gives 404 and not another 204.
    // The list and the summary's count both drop to one.
    EXPECT_EQ(call("DELETE", "/auth/devices/" + b.device_id, nullptr, a.access_token).status, 404u);
    EXPECT_EQ(call("GET", "/auth/devices", nullptr, a.access_token).json().size(), 1u);
    EXPECT_EQ(call("GET", "/auth/account", nullptr, a.access_token).json()["device_count"], 1);
}

TEST_F(Account, TheSummaryCountsLiveItemsAndDevices) {
    // Three items are pushed, the third with its last argument true, and the summary is expected
    // to count two: a deleted item keeps its place in the vault's history but is not counted.
    ASSERT_EQ(push(server.port(), a.access_token,
                   push_body({{item_json(uuid_text(1)), 0},
                              {item_json(uuid_text(2)), 0},
                              {item_json(uuid_text(3), 1, true), 0}}))
                  .status,
              200u);
    // Asked with the other device's token, since the numbers belong to the account and not to the
    // device that pushed. The extra parentheses around the expected object keep the macro from
    // splitting it at its commas.
    EXPECT_EQ(call("GET", "/auth/account", nullptr, b.access_token).json(),
              (Json{{"email", "ann@example.com"},
                    {"email_verified", false},
                    {"item_count", 2},
                    {"device_count", 2}}));
}

// One device deletes, and the other one's access token, its refresh token and the password are
// each tried afterwards, since each is a separate way back in.
TEST_F(Account, DeletingTheAccountRemovesEverything) {
    ASSERT_EQ(push(server.port(), a.access_token, push_body({{item_json(uuid_text(1)), 0}})).status,
              200u);
    EXPECT_EQ(call("DELETE", "/auth/account", nullptr, a.access_token).status, 204u);
    EXPECT_EQ(call("GET", "/auth/account", nullptr, b.access_token).status, 401u);
    EXPECT_EQ(call("POST", "/auth/refresh", Json{{"refresh_token", b.refresh_token}}).status, 401u);
    EXPECT_EQ(call("POST", "/auth/login",
                   Json{{"email", "ann@example.com"},
                        {"auth_hash", kHash},
                        {"device_name", nullptr},
                        {"device_type", "desktop"}})
                  .status,
              401u);
    // The address is free again after the deletion. Pulling from revision 0 would return the old
    // item if the new account had inherited anything stored under the same address.
    register_account(server.port(), "ann@example.com");
    const auto fresh = sign_in(server.port(), "ann@example.com");
    EXPECT_TRUE(pull(server.port(), fresh.access_token, 0).json()["items"].empty());
}

// The code is read after the resend, so the test holds whether or not a resend replaces an earlier
// code.
TEST_F(Account, TheEmailIsVerifiedWithTheCurrentCode) {
    EXPECT_EQ(call("POST", "/auth/resend-verification", nullptr, a.access_token).status, 204u);
    const auto code = server.verification_code("ann@example.com");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6u);
    // The sent text contains the right code with one character in front, so it passes only if the
    // service compares less than the whole text.
    const auto wrong = call("POST", "/auth/verify-email",
                            Json{{"code", "x" + *code}, {"email", "ann@example.com"}});
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(wrong.json(), (Json{{"message", "Invalid verification code"}}));
    // A code belongs to its address: the right code with another address gives the same 400. It is
    // tried before the successful call, while the code is still unused.
    EXPECT_EQ(
        call("POST", "/auth/verify-email", Json{{"code", *code}, {"email", "bob@example.com"}})
            .status,
        400u);
    EXPECT_EQ(
        call("POST", "/auth/verify-email", Json{{"code", *code}, {"email", "ann@example.com"}})
            .status,
        204u);
    // The flag must show both in the summary and in the answer of a new sign-in, which are two
    // separate answers of the service.
    EXPECT_EQ(call("GET", "/auth/account", nullptr, a.access_token).json()["email_verified"], true);
    EXPECT_EQ(sign_in(server.port(), "ann@example.com").answer["email_verified"], true);
    EXPECT_EQ(call("POST", "/auth/resend-verification", nullptr, "junk").status, 401u);
}

// Covers the guess limit and the code's lifetime in one run, because the jump that makes the code
// expire also has to lift the limit.
TEST_F(Account, VerificationCodesAreFewGuessesAndExpire) {
    const auto code = *server.verification_code("ann@example.com");
    const auto verify = [&](const std::string& sent) {
        return call("POST", "/auth/verify-email",
                    Json{{"code", sent}, {"email", "ann@example.com"}});
    };
    // Codes are random, so a fixed guess could be right by chance; the second value is used in
    // just that case.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(wrong).status, 400u);
    // Five wrong ones: even the right code waits now.
    const auto limited = verify(code);
    // The sixth attempt carries the right code and still gets 429, so the limit is checked before
    // the code is.
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.json()["code"], "rate_limit/exceeded");
    // Wrong codes do not lock the owner out of signing in.
    EXPECT_EQ(sign_in(server.port(), "ann@example.com").answer["email_verified"], false);
    // A day old, the code no longer verifies; a new one does.
    server.advance_time(seconds(24 * 3600));
    // The answer is 400 and not 429: the day that has passed ended the limit, and the code itself
    // is now refused for its age.
    EXPECT_EQ(verify(code).status, 400u);
    // A new sign-in gives an access token issued after the jump, so the resend does not depend on
    // how long the fixture's tokens live.
    const auto now = sign_in(server.port(), "ann@example.com");
    ASSERT_EQ(call("POST", "/auth/resend-verification", nullptr, now.access_token).status, 204u);
    EXPECT_EQ(verify(*server.verification_code("ann@example.com")).status, 204u);
    EXPECT_EQ(call("GET", "/auth/account", nullptr, now.access_token).json()["email_verified"],
              true);
}

// Two limits are at work, one per address asked about and one per client. The second part asks for
// each address once, so the limit per address cannot be what stops it.
TEST_F(Account, ResetRequestsAreLimitedPerAddressAskedAboutAndPerClient) {
    const auto forgot = [&](const std::string& email) {
        return call("POST", "/auth/forgot-password", Json{{"email", email}}).status;
    };
    // An unknown address counts like a known one, so the answers tell nothing.
    for (const char* email : {"ann@example.com", "nobody@example.com"}) {
        // Three requests are answered and the fourth is held back, for the known and the unknown
        // address alike.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(forgot(email), 204u) << email;
        EXPECT_EQ(forgot(email), 429u) << email;
    }
    // An hour later the earlier requests no longer count, for the address or for the client, and
    // the sum below relies on that.
    server.advance_time(seconds(3600));
    EXPECT_EQ(forgot("ann@example.com"), 204u);
    // One client asking about many addresses is held back too.
    unsigned answered = 0;
    for (int i = 0; i < 30; ++i)
        answered += forgot("user" + std::to_string(i) + "@example.com") == 204u;
    // The request for Ann just after the jump already took one place, so 1 + 19 makes 20 answered
    // requests per client in the hour; the remaining 11 of the 30 are refused.
    EXPECT_EQ(answered, 19u);
}

// Each kind of row is first shown to exist and then to be gone, as a count of zero after the sweep
// would prove nothing by itself.
TEST_F(Account, ExpiredTokensRetiredTokensAndRevokedDevicesAreSwept) {
    // Counts rows by running the statement on the service's thread, which owns the store's use
    // while the server runs. A statement that fails gives -1, which equals none of the expected
    // counts, so an error cannot pass for an empty table.
    const auto rows = [&](const char* sql) {
        return server.call([&](Service& s) -> std::int64_t {
            auto count = s.store().connection().prepare(sql);
            if (!count) return -1;
            auto row = (*count)->step();
            return row && *row ? (*count)->int64(0) : -1;
        });
    };
    server.set_access_token_ttl(seconds(60));
    const auto c = sign_in(server.port(), "ann@example.com");
    // The refresh gives this third device a new refresh token and leaves the old one as a row with
    // `current = 0`, the one retired token counted below.
    ASSERT_EQ(call("POST", "/auth/refresh", Json{{"refresh_token", c.refresh_token}}).status, 200u);
    ASSERT_EQ(call("DELETE", "/auth/devices/" + b.device_id, nullptr, a.access_token).status, 204u);
    ASSERT_EQ(call("POST", "/auth/forgot-password", Json{{"email", "ann@example.com"}}).status,
              204u);
    ASSERT_EQ(rows("SELECT count(*) FROM reset_tokens"), 1);
    ASSERT_EQ(rows("SELECT count(*) FROM devices WHERE revoked = 1"), 1);
    ASSERT_EQ(rows("SELECT count(*) FROM refresh_tokens WHERE current = 0"), 1);

    // Past every expiry, the reset token's and the retired token's keeping time.
    server.advance_time(seconds(31 * 24 * 3600));
    // The tick is run by hand, and since the call returns only when it is done, the counts that
    // follow see the swept tables.
    server.call([](Service& s) { s.tick(); });
    EXPECT_EQ(rows("SELECT count(*) FROM reset_tokens"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM devices WHERE revoked = 1"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM refresh_tokens WHERE current = 0"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM access_tokens"), 0);
    // What is still current stays: the devices refresh and go on.
    EXPECT_EQ(rows("SELECT count(*) FROM refresh_tokens WHERE current = 1"), 2);
    EXPECT_EQ(call("POST", "/auth/refresh", Json{{"refresh_token", a.refresh_token}}).status, 200u);
}

// Goes through a whole recovery: refused before the setup, the material handed out, wrong
// attempts, completion, then what the other devices and the new password see.
TEST_F(Account, RecoveryHandsOutTheMaterialAndReplacesTheCredentials) {
    WsClient channel;
    const auto ticket = call("POST", "/auth/ws-ticket", nullptr, b.access_token)
                            .json()["ticket"]
                            .get<std::string>();
    // The socket belongs to `b`, so that both the notice of a push by `a` and the later sign-out
    // reach a device that asked for neither.
    ASSERT_EQ(channel.connect(server.port(), "/ws?ticket=" + ticket), 101u);
    ASSERT_EQ(push(server.port(), a.access_token, push_body({{item_json(uuid_text(1)), 0}})).status,
              200u);
    // Taking this frame off the channel also matters for later: the next one read must be the
    // sign-out notice.
    ASSERT_EQ(channel.read()->payload, R"({"type":"sync_notify","revision":1})");

    // Nothing set up yet: refused like a wrong code.
    const Json start{{"email", "ann@example.com"}, {"recovery_auth", kRecoveryAuth}};
    EXPECT_EQ(call("POST", "/auth/recovery/start", start).status, 401u);
    set_up_recovery();
    const auto started = call("POST", "/auth/recovery/start", start);
    ASSERT_EQ(started.status, 200u) << started.body;
    const auto material = started.json();
    EXPECT_EQ(material["key_generation"], 1);
    // The setup sent this value as an array of numbers, while the recovery start answers it as
    // base64 text of the same 48 bytes.
    EXPECT_EQ(material["enc_recovery_key"],
              common::base64_encode(std::vector<std::uint8_t>(48, 21)));
    EXPECT_EQ(material["enc_recovery_v1_vault_key"],
              common::base64_encode(std::vector<std::uint8_t>(48, 24)));
    // This key was not in the setup body, so the service adds it from what it holds since the
    // registration.
    EXPECT_EQ(material["share_x25519_pk"], common::base64_encode(std::vector<std::uint8_t>(32, 6)));

    // A wrong proof for a real account and a right proof for an address without one are answered
    // alike, at the start and at the completion. The completion is checked separately because a
    // client could call it without a start.
    for (const Json& wrong :
         {Json{{"email", "ann@example.com"}, {"recovery_auth", kHash}},
          Json{{"email", "bob@example.com"}, {"recovery_auth", kRecoveryAuth}}}) {
        const auto refused = call("POST", "/auth/recovery/start", wrong);
        EXPECT_EQ(refused.status, 401u);
        EXPECT_TRUE(refused.json().contains("message"));
        EXPECT_EQ(call("POST", "/auth/recovery/complete",
                       complete_body(wrong["recovery_auth"], wrong["email"]))
                      .status,
                  401u);
    }
    // A body without the proof is malformed and gives 400, unlike a wrong proof, which gives 401.
    EXPECT_EQ(call("POST", "/auth/recovery/start", Json{{"email", "ann@example.com"}}).status,
              400u);

    const auto completed = call("POST", "/auth/recovery/complete", complete_body(kRecoveryAuth));
    ASSERT_EQ(completed.status, 200u) << completed.body;
    EXPECT_EQ(completed.json(), Json::object());
    // The notice reaches the open channel of `b`, although the recovery was completed without any
    // device's token.
    EXPECT_EQ(channel.read()->payload, R"({"type":"force_reauth","reason":"account_recovered"})");

    // The old password is gone, every device signed out; the new one signs in
    // to the same keys' public half, generation and vault.
    EXPECT_EQ(call("GET", "/auth/account", nullptr, a.access_token).status, 401u);
    EXPECT_EQ(call("POST", "/auth/refresh", Json{{"refresh_token", b.refresh_token}}).status, 401u);
    const auto old = call("POST", "/auth/login",
                          Json{{"email", "ann@example.com"},
                               {"auth_hash", kHash},
                               {"device_name", nullptr},
                               {"device_type", "desktop"}});
    EXPECT_EQ(old.status, 401u);
    // The fills 33 and 34 come from the completion body, while the signing key still has its
    // registered fill 5 and the generation is still 1. The item pushed earlier is also there: a
    // recovery reseals the keys and leaves the vault as it was.
    const auto fresh = sign_in(server.port(), "ann@example.com", kOtherHash);
    EXPECT_EQ(fresh.answer["enc_symmetric_key"], byte_array(60, 33));
    EXPECT_EQ(fresh.answer["enc_vault_key"], byte_array(60, 34));
    EXPECT_EQ(fresh.answer["share_ed25519_pk"], byte_array(32, 5));
    EXPECT_EQ(fresh.answer["key_generation"], 1);
    EXPECT_EQ(pull(server.port(), fresh.access_token, 0).json()["items"].size(), 1u);
}

// The same body is sent three times, changing only the code: none gives 403, a wrong one 401, the
// right one 200. The refusals therefore do not use up the recovery.
TEST_F(Account, RecoveryOnAnAccountWithASecondFactorNeedsTheCode) {
    set_up_recovery();
    ASSERT_TRUE(server.enable_totp("ann@example.com", {"654321"}));
    const auto missing = call("POST", "/auth/recovery/complete", complete_body(kRecoveryAuth));
    EXPECT_EQ(missing.status, 403u);
    EXPECT_EQ(missing.json(), (Json{{"message", "two_factor_required"}}));
    Json body = complete_body(kRecoveryAuth);
    body["totp_code"] = "111111";
    const auto wrong = call("POST", "/auth/recovery/complete", body);
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.json(), (Json{{"message", "invalid code"}}));
    body["totp_code"] = "654321";
    EXPECT_EQ(call("POST", "/auth/recovery/complete", body).status, 200u);
}

// Needs a server of its own, as the options are given at construction. With this option a wrong
// second factor is answered with a `code` field in place of the `message` that the test above
// expects; the status stays 401.
TEST(Recovery, WrongCodesCanBeAnsweredWithTheTwoFactorCode) {
    ServiceOptions options;
    options.two_factor_codes_in_recovery = true;
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    ASSERT_TRUE(server.enable_totp("ann@example.com", {"654321"}));
    // The password's own hash pair serves as the recovery proof here. Proof and doubled form have
    // to match, or the refusal would be about the proof and not about the second factor.
    const Json setup{{"enc_recovery_key", byte_array(4, 1)},
                     {"enc_recovery_v1_share_ed25519_sk", byte_array(4, 2)},
                     {"enc_recovery_v1_share_x25519_sk", byte_array(4, 3)},
                     {"enc_recovery_v1_vault_key", byte_array(4, 4)},
                     {"recovery_auth_hash_doubled", kDoubled}};
    ASSERT_EQ(send(server.port(), "POST", "/auth/recovery/setup", common::json::dump(setup),
                   bearer(session.access_token))
                  .status,
              204u);
    Json body{{"auth_hash_doubled", kOtherDoubled},
              {"email", "ann@example.com"},
              {"enc_share_ed25519_sk", byte_array(4, 5)},
              {"enc_share_x25519_sk", byte_array(4, 6)},
              {"enc_symmetric_key", byte_array(4, 7)},
              {"enc_vault_key", byte_array(4, 8)},
              {"kdf_params", kdf_json()},
              {"recovery_auth", kHash},
              {"totp_code", "000000"}};
    const auto wrong =
        send(server.port(), "POST", "/auth/recovery/complete", common::json::dump(body));
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.json(), (Json{{"code", "auth/two_factor_invalid"}}));
}

// Two failures are free and the third attempt has to wait.
TEST_F(Account, RecoveryAttemptsAreRateLimited) {
    server.set_backoffs(Backoff{.free = 2,
                                .first_delay = seconds(120),
                                .max_delay = seconds(900),
                                .window = seconds(3600)},
                        Backoff{});
    set_up_recovery();
    const Json wrong{{"email", "ann@example.com"}, {"recovery_auth", kHash}};
    // One failure is at the start and one at the completion; together they use up both free ones,
    // so the two routes share a count.
    EXPECT_EQ(call("POST", "/auth/recovery/start", wrong).status, 401u);
    EXPECT_EQ(call("POST", "/auth/recovery/complete", complete_body(kHash)).status, 401u);
    // The proof is right this time and is still refused, with the first delay of 120 seconds as
    // the time to wait.
    const auto limited = call("POST", "/auth/recovery/start",
                              Json{{"email", "ann@example.com"}, {"recovery_auth", kRecoveryAuth}});
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.json()["code"], "rate_limit/exceeded");
    EXPECT_EQ(limited.json()["retry_after_seconds"], 120);
}

// Unlike a recovery, a reset gives up the old keys, so whatever was sealed under them goes as
// well: items, folders and the recovery material set up here.
TEST_F(Account, AResetReplacesTheHierarchyAndEmptiesTheVault) {
    ASSERT_EQ(push(server.port(), a.access_token,
                   push_body({{item_json(uuid_text(1)), 0}}, {folder_json(uuid_text(9))}))
                  .status,
              200u);
    set_up_recovery();
    // No account, no token; the answer is the same.
    EXPECT_EQ(call("POST", "/auth/forgot-password", Json{{"email", "bob@example.com"}}).status,
              204u);
    EXPECT_FALSE(server.last_reset_token("bob@example.com"));

    const std::string token = reset_token();
    ASSERT_EQ(token.size(), 64u);
    // A token that was never issued and a real token with another address get the same answer. The
    // second case also shows that such a refusal does not spend the token, since the next request
    // succeeds with it.
    for (const Json& refused :
         {reset_body(std::string(64, '0')), reset_body(token, "bob@example.com")}) {
        const auto reply = call("POST", "/auth/reset-password", refused);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.json(), (Json{{"message", "Invalid or expired reset token"}}));
    }
    const auto reset = call("POST", "/auth/reset-password", reset_body(token));
    ASSERT_EQ(reset.status, 200u) << reset.body;
    // The generation goes from 1 to 2, which tells clients that the keys are new. Sending the same
    // token once more gives 400, as a token works for one reset.
    EXPECT_EQ(reset.json(), (Json{{"key_generation", 2}}));
    EXPECT_EQ(call("POST", "/auth/reset-password", reset_body(token)).status, 400u);

    EXPECT_EQ(call("GET", "/auth/devices", nullptr, b.access_token).status, 401u);
    const auto fresh = sign_in(server.port(), "ann@example.com", kOtherHash);
    EXPECT_EQ(fresh.answer["key_generation"], 2);
    // Fill 41 is from the reset body; after a recovery the registered key would still be here.
    EXPECT_EQ(fresh.answer["share_ed25519_pk"], byte_array(32, 41));
    // The revision is back at 0 and not merely the lists empty, so the vault starts over as for a
    // new account.
    EXPECT_EQ(pull(server.port(), fresh.access_token, 0).json(), (Json{{"items", Json::array()},
                                                                       {"folders", Json::array()},
                                                                       {"current_revision", 0},
                                                                       {"has_more", false}}));
    // Recovery material sealed under the old keys is gone with them.
    EXPECT_EQ(call("POST", "/auth/recovery/start",
                   Json{{"email", "ann@example.com"}, {"recovery_auth", kRecoveryAuth}})
                  .status,
              401u);
}

// First the token's age, then the second factor, each with a token of its own.
TEST_F(Account, AResetTokenExpiresAndASecondFactorIsAsked) {
    const std::string stale = reset_token();
    // At exactly one hour the token is already refused.
    server.advance_time(seconds(3600));
    EXPECT_EQ(call("POST", "/auth/reset-password", reset_body(stale)).status, 400u);

    ASSERT_TRUE(server.enable_totp("ann@example.com", {"222222"}));
    const std::string token = reset_token();
    // With no code in the body, the answer names the second factor as what is missing, and the
    // token stays usable for the next attempts.
    EXPECT_EQ(call("POST", "/auth/reset-password", reset_body(token)).json(),
              (Json{{"message", "two_factor_required"}}));
    Json body = reset_body(token);
    body["totp_code"] = "999999";
    const auto wrong = call("POST", "/auth/reset-password", body);
    EXPECT_EQ(wrong.status, 401u);
    // The token survives a refused second factor; the right code completes.
    body["totp_code"] = "222222";
    EXPECT_EQ(call("POST", "/auth/reset-password", body).status, 200u);
}

// With this option the reset replaces the password and leaves the vault alone: revision 1 and its
// one item are still there. The generation rises to 2 all the same, so it follows the keys and not
// the vault's content.
TEST(Reset, CanKeepTheVaultWhenAsked) {
    ServiceOptions options;
    options.reset_keeps_vault = true;
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    ASSERT_EQ(
        push(server.port(), session.access_token, push_body({{item_json(uuid_text(1)), 0}})).status,
        200u);
    ASSERT_EQ(send(server.port(), "POST", "/auth/forgot-password", R"({"email":"ann@example.com"})")
                  .status,
              204u);
    Json body = register_body("ann@example.com", kOtherDoubled);
    body["token"] = *server.last_reset_token("ann@example.com");
    ASSERT_EQ(send(server.port(), "POST", "/auth/reset-password", common::json::dump(body)).status,
              200u);
    const auto vault = server.vault("ann@example.com");
    EXPECT_EQ(vault->revision, 1);
    EXPECT_EQ(vault->items.size(), 1u);
    EXPECT_EQ(server.key_generation("ann@example.com"), 2);
}

}  // namespace account_test
}  // namespace
}  // namespace corvane::cloud::testing
