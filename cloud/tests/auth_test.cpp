// Registration, sign-in with the doubled hash, token rotation and replay, the
// second factor and the rate limits, over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace auth_test {

using std::chrono::seconds;

Json login_body(const std::string& email, const std::string& hash) {
    return Json{{"email", email},
                {"auth_hash", hash},
                {"device_name", nullptr},
                {"device_type", "desktop"}};
}

Reply login(std::uint16_t port, const std::string& email, const std::string& hash) {
    return send(port, "POST", "/auth/login", common::json::dump(login_body(email, hash)));
}

Reply refresh(std::uint16_t port, const std::string& token) {
    return send(port, "POST", "/auth/refresh", common::json::dump(Json{{"refresh_token", token}}));
}

Reply devices(std::uint16_t port, const std::string& access) {
    return send(port, "GET", "/auth/devices", {}, bearer(access));
}

TEST(Register, AnswersCreatedThenRefusesTheSameEmail) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto again = send(server.port(), "POST", "/auth/register",
                            common::json::dump(register_body("ann@example.com")));
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.json(), (Json{{"message", "Email already exists"}}));
    // The e-mail is the key exactly as sent: another spelling is another account.
    register_account(server.port(), "Ann@example.com");
    EXPECT_EQ(server.key_generation("ann@example.com"), 1);
}

TEST(Register, RefusesMalformedMembersWithAMessage) {
    struct Case {
        const char* name;
        const char* member;
        Json value;
    };
    const Case cases[] = {
        {"public key of 31 bytes", "share_ed25519_pk", byte_array(31, 5)},
        {"fingerprint of 33 bytes", "share_pubkey_fingerprint", byte_array(33, 7)},
        {"byte above 255", "enc_vault_key", Json::array({1, 256})},
        {"bytes as base64", "enc_symmetric_key", "AAAA"},
        {"hash in upper case", "auth_hash_doubled", std::string(kDoubled).substr(0, 63) + "E"},
        {"hash too short", "auth_hash_doubled", "abcd"},
        {"kdf without algorithm", "kdf_params",
         Json{{"memory_kb", 65536}, {"iterations", 3}, {"parallelism", 4}}},
        {"empty sealed key", "enc_share_x25519_sk", Json::array()},
        {"e-mail without @", "email", "nobody"},
        {"NUL in the e-mail", "email", std::string("\0@example.com", 13)},
        {"line feed in the e-mail", "email", "ann@example.com\nBcc: x@example.com"},
        {"DEL in the e-mail", "email", "ann\x7f@example.com"},
        {"C1 control in the e-mail", "email", "ann\xc2\x85@example.com"},
    };
    TestServer server;
    for (const auto& c : cases) {
        Json body = register_body("case@example.com");
        body[c.member] = c.value;
        const auto reply = send(server.port(), "POST", "/auth/register", common::json::dump(body));
        EXPECT_EQ(reply.status, 400u) << c.name;
        EXPECT_TRUE(reply.json().contains("message")) << c.name << ": " << reply.body;
    }
    Json missing = register_body("case@example.com");
    missing.erase("kdf_params");
    EXPECT_EQ(send(server.port(), "POST", "/auth/register", common::json::dump(missing)).status,
              400u);
    EXPECT_FALSE(server.key_generation("case@example.com"));
}

TEST(Login, AcceptsTheHashWhoseTextDoublesToTheVerifier) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com", kHash, "Laptop");
    const Json& a = session.answer;
    EXPECT_EQ(a["key_generation"], 1);
    EXPECT_EQ(a["enc_symmetric_key"], byte_array(60, 1));
    EXPECT_EQ(a["kdf_params"], kdf_json());
    EXPECT_EQ(a["share_x25519_pk"], byte_array(32, 6));
    EXPECT_EQ(a["totp_enabled"], false);
    EXPECT_EQ(a["email_verified"], false);
    // Three parts: a header, the payload naming the user, and the 64-hex secret.
    EXPECT_EQ(std::count(session.access_token.begin(), session.access_token.end(), '.'), 2);
    EXPECT_EQ(session.access_token.size() - session.access_token.rfind('.') - 1, 64u);
    EXPECT_NE(session.access_token, session.refresh_token);
    const auto listed = devices(server.port(), session.access_token).json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], session.device_id);
    EXPECT_EQ(listed[0]["name"], "Laptop");
    EXPECT_EQ(listed[0]["device_type"], "desktop");
    EXPECT_TRUE(listed[0]["last_sync"].is_null());

    // Neither the doubled value itself, nor the doubling of the raw bytes, nor
    // another hash signs in; an unknown account is refused the same way.
    for (const auto* wrong : {kDoubled, kRawBytesDoubled, kOtherHash}) {
        const auto refused = login(server.port(), "ann@example.com", wrong);
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(refused.json(), (Json{{"message", "Invalid credentials"}}));
    }
    EXPECT_EQ(login(server.port(), "bob@example.com", kHash).status, 401u);
}

TEST(Refresh, RotatesAndAReplayedTokenRevokesTheDevice) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto first = sign_in(server.port(), "ann@example.com");
    const auto other = sign_in(server.port(), "ann@example.com");

    const auto rotated = refresh(server.port(), first.refresh_token);
    ASSERT_EQ(rotated.status, 200u) << rotated.body;
    const auto tokens = rotated.json();
    const std::string access = tokens["access_token"].get<std::string>();
    const std::string next = tokens["refresh_token"].get<std::string>();
    EXPECT_NE(next, first.refresh_token);
    EXPECT_EQ(devices(server.port(), access).status, 200u);

    // The retired token comes back: two holders of one session, so the device
    // is signed out, its current tokens included.
    EXPECT_EQ(refresh(server.port(), first.refresh_token).status, 401u);
    EXPECT_EQ(refresh(server.port(), next).status, 401u);
    EXPECT_EQ(devices(server.port(), access).status, 401u);
    const auto left = devices(server.port(), other.access_token).json();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], other.device_id);

    EXPECT_EQ(refresh(server.port(), std::string(64, 'a')).status, 401u);
    EXPECT_TRUE(server.revoke_refresh_token(other.refresh_token));
    EXPECT_EQ(refresh(server.port(), other.refresh_token).status, 401u);
}

// A refresh whose answer never arrived (the connection dropped, the device was killed
// before it kept the new token) is retried with the retired token: within the grace, once,
// and while nothing of the lost answer was used, the device gets its session anew. Every
// other replay is a second holder and signs the device out.
TEST(Refresh, ARetryOfALostAnswerWithinTheGraceGetsTheSessionOnce) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    const auto token = [](const Reply& reply) {
        return reply.json()["refresh_token"].get<std::string>();
    };

    const auto first = sign_in(server.port(), "ann@example.com");
    const std::string lost = token(refresh(server.port(), first.refresh_token));
    server.advance_time(seconds(30));
    const auto retried = refresh(server.port(), first.refresh_token);
    ASSERT_EQ(retried.status, 200u) << retried.body;
    const std::string kept = token(retried);
    EXPECT_NE(kept, lost);
    // The lost pair is gone without a trace of theft; the new one goes on.
    EXPECT_EQ(refresh(server.port(), lost).status, 401u);
    const auto next = refresh(server.port(), kept);
    ASSERT_EQ(next.status, 200u);
    EXPECT_EQ(devices(server.port(), next.json()["access_token"].get<std::string>()).status, 200u);
    // Once only: the retired token a third time signs the device out.
    EXPECT_EQ(refresh(server.port(), first.refresh_token).status, 401u);
    EXPECT_EQ(refresh(server.port(), token(next)).status, 401u);

    struct Case {
        const char* name;
        seconds wait;
        bool use_new_refresh;
        bool use_new_access;
    };
    const Case replays[] = {
        {"after the grace", seconds(61), false, false},
        {"the new refresh token used", seconds(0), true, false},
        {"the new access token used", seconds(0), false, true},
    };
    for (const auto& c : replays) {
        SCOPED_TRACE(c.name);
        const auto session = sign_in(server.port(), "ann@example.com");
        Json held = refresh(server.port(), session.refresh_token).json();
        if (c.use_new_refresh) {
            const auto again = refresh(server.port(), held["refresh_token"].get<std::string>());
            ASSERT_EQ(again.status, 200u);
            held = again.json();
        }
        const std::string access = held["access_token"].get<std::string>();
        if (c.use_new_access) {
            ASSERT_EQ(devices(server.port(), access).status, 200u);
        }
        server.advance_time(c.wait);
        EXPECT_EQ(refresh(server.port(), session.refresh_token).status, 401u);
        // Signed out: the tokens it holds now are refused too.
        EXPECT_EQ(refresh(server.port(), held["refresh_token"].get<std::string>()).status, 401u);
        EXPECT_EQ(devices(server.port(), access).status, 401u);
    }
}

TEST(Tokens, ExpiredAccessTokensAreRefusedUntilRefreshed) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    server.set_access_token_ttl(seconds(60));
    const auto session = sign_in(server.port(), "ann@example.com");
    server.advance_time(seconds(59));
    EXPECT_EQ(devices(server.port(), session.access_token).status, 200u);
    server.advance_time(seconds(1));
    const auto expired = devices(server.port(), session.access_token);
    EXPECT_EQ(expired.status, 401u);
    EXPECT_EQ(expired.json(), (Json{{"message", "unauthorized"}}));
    const auto renewed = refresh(server.port(), session.refresh_token).json();
    const std::string access = renewed["access_token"].get<std::string>();
    EXPECT_EQ(devices(server.port(), access).status, 200u);
    server.expire_access_tokens();
    EXPECT_EQ(devices(server.port(), access).status, 401u);
}

class TwoFactor : public ::testing::Test {
protected:
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        ASSERT_TRUE(server.enable_totp("ann@example.com", {"123456"}, {"backup-1"}));
    }
    std::string pending_token() {
        const auto reply = login(server.port(), "ann@example.com", kHash);
        EXPECT_EQ(reply.status, 200u);
        const auto answer = reply.json();
        EXPECT_EQ(answer["requires_2fa"], true);
        EXPECT_FALSE(answer.contains("access_token"));
        return answer.value("pending_token", "");
    }
    Reply verify(const std::string& pending, const std::string& code) {
        return send(server.port(), "POST", "/auth/2fa/verify",
                    common::json::dump(Json{{"pending_token", pending},
                                            {"code_or_recovery", code},
                                            {"device_name", "Phone"},
                                            {"device_type", "mobile"}}));
    }
    TestServer server;
};

TEST_F(TwoFactor, AWrongCodeKeepsThePendingSignInAndTheRightOneCompletesIt) {
    const auto pending = pending_token();
    const auto wrong = verify(pending, "000000");
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.json(), (Json{{"code", "auth/two_factor_invalid"}}));
    const auto right = verify(pending, "123456");
    ASSERT_EQ(right.status, 200u) << right.body;
    const auto answer = right.json();
    EXPECT_EQ(answer["totp_enabled"], true);
    const auto listed = devices(server.port(), answer["access_token"].get<std::string>()).json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Phone");
    EXPECT_EQ(listed[0]["device_type"], "mobile");
    // The pending token was spent.
    const auto spent = verify(pending, "123456");
    EXPECT_EQ(spent.status, 401u);
    EXPECT_FALSE(spent.json().contains("code"));
}

TEST_F(TwoFactor, CodesAreSingleUseAndBackupCodesWork) {
    ASSERT_EQ(verify(pending_token(), "123456").status, 200u);
    const auto reused = verify(pending_token(), "123456");
    EXPECT_EQ(reused.status, 401u);
    EXPECT_EQ(reused.json(), (Json{{"code", "auth/two_factor_reused"}}));
    EXPECT_EQ(verify(pending_token(), " backup-1 ").status, 200u);
    EXPECT_EQ(verify(pending_token(), "backup-1").json(),
              (Json{{"code", "auth/two_factor_reused"}}));
}

TEST_F(TwoFactor, AnExpiredPendingSignInIsRefusedWithoutACode) {
    const auto pending = pending_token();
    server.advance_time(seconds(300));
    const auto expired = verify(pending, "123456");
    EXPECT_EQ(expired.status, 401u);
    EXPECT_TRUE(expired.json().contains("message"));
    EXPECT_FALSE(expired.json().contains("code"));
}

TEST_F(TwoFactor, FiveWrongCodesEndThePendingSignInAndTheOwnerIsTold) {
    const auto pending = pending_token();
    // Backup codes and one-time codes count alike.
    for (const char* wrong : {"000000", "000001", "backup-9", "000002", "000003"})
        EXPECT_EQ(verify(pending, wrong).json(), (Json{{"code", "auth/two_factor_invalid"}}));
    // Even the right code no longer completes it; the refusal reads as an ended sign-in.
    const auto ended = verify(pending, "123456");
    EXPECT_EQ(ended.status, 401u);
    EXPECT_FALSE(ended.json().contains("code"));
    EXPECT_TRUE(server.devices("ann@example.com")->empty());
    const auto mails = server.mails();
    const auto alert = std::ranges::find_if(
        mails, [](const std::string& m) { return m.find("sign-in to your Corvane") != m.npos; });
    ASSERT_NE(alert, mails.end());
    EXPECT_NE(alert->find("5 wrong two-factor codes or passkeys"), std::string::npos);
    EXPECT_EQ(alert->find("000003"), std::string::npos);
    // A new sign-in with the right password starts afresh; the account's codes wait
    // out their delay (30 s after five wrong ones), then the right code completes it.
    const auto fresh = pending_token();
    EXPECT_EQ(verify(fresh, "123456").status, 429u);
    server.advance_time(seconds(30));
    EXPECT_EQ(verify(fresh, "123456").status, 200u);
}

TEST(SecondFactorGuessing, TenMinutesOfGuessingGetNineTriesAndFindNoCode) {
    // The defaults: five free tries, then waits of 30, 60, 120 and 240 s (450 s in
    // all); the next wait, 480 s, ends past ten minutes.
    const Backoff backoff = ServiceOptions{}.second_factor_backoff;
    std::size_t bound = 0;
    for (seconds at{0};; ++bound) {
        at += backoff.delay_after(bound);
        if (at > seconds(600)) break;
    }
    ASSERT_EQ(bound, 9u);

    TestServer server;
    register_account(server.port(), "ann@example.com");
    // The attacker knows the password and counts up from 000000: without a limit
    // the 43rd guess would find the code.
    ASSERT_TRUE(server.enable_totp("ann@example.com", {"000042"}));
    const auto pending = [&] {
        const auto reply = login(server.port(), "ann@example.com", kHash);
        EXPECT_EQ(reply.status, 200u);
        return reply.json().value("pending_token", "");
    };
    std::string token = pending();
    std::size_t guesses = 0;
    std::size_t sign_ins = 1;
    std::int64_t elapsed = 0;
    for (int round = 0; round < 1000; ++round) {
        char code[8];
        std::snprintf(code, sizeof code, "%06zu", guesses);
        const auto reply =
            send(server.port(), "POST", "/auth/2fa/verify",
                 common::json::dump(Json{{"pending_token", token}, {"code_or_recovery", code}}));
        ASSERT_NE(reply.status, 200u) << "a code was found";
        ASSERT_EQ(reply.status == 401 || reply.status == 429, true) << reply.body;
        if (reply.status == 429) {
            const auto wait = reply.json()["retry_after_seconds"].get<std::int64_t>();
            if (elapsed + wait > 600) break;
            server.advance_time(seconds(wait));
            elapsed += wait;
        } else if (reply.json().contains("code")) {
            ++guesses;
        } else {
            // The pending sign-in ended: the right password opens another.
            token = pending();
            ++sign_ins;
        }
    }
    EXPECT_EQ(guesses, bound);
    EXPECT_GE(sign_ins, 2u);  // a correct password cleared nothing
    // Past the ten minutes the next guess still waits.
    const auto refused =
        send(server.port(), "POST", "/auth/2fa/verify",
             common::json::dump(Json{{"pending_token", token}, {"code_or_recovery", "000042"}}));
    EXPECT_EQ(refused.status, 429u);
    EXPECT_TRUE(server.devices("ann@example.com")->empty());
}

TEST(RateLimit, WrongPasswordsFromASourceMakeItWaitAndTheWaitHoldsTheRightOneToo) {
    TestServer server;
    server.set_backoffs(Backoff{.free = 3,
                                .first_delay = seconds(600),
                                .max_delay = seconds(900),
                                .window = seconds(3600)},
                        Backoff{});
    register_account(server.port(), "ann@example.com");
    register_account(server.port(), "bob@example.com");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login(server.port(), "ann@example.com", kOtherHash).status, 401u);
    server.advance_time(seconds(100));
    // Even the right hash waits now, so that the wait tells nothing; another
    // account does not.
    const auto limited = login(server.port(), "ann@example.com", kHash);
    EXPECT_EQ(limited.status, 429u);
    const auto body = limited.json();
    EXPECT_EQ(body["code"], "rate_limit/exceeded");
    EXPECT_EQ(body["retry_after_seconds"], 500);
    EXPECT_EQ(limited.header("retry-after"), "500");
    EXPECT_EQ(login(server.port(), "bob@example.com", kHash).status, 200u);
    server.advance_time(seconds(500));
    EXPECT_EQ(login(server.port(), "ann@example.com", kHash).status, 200u);
}

TEST(RateLimit, TheOwnerSignsInWhileAStrangerHammersFromAnotherAddress) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    // The stranger guesses from 127.0.0.2, waiting out every delay; the owner signs
    // in from 127.0.0.1 between the guesses.
    std::vector<std::int64_t> waits;
    for (int guess = 0; guess < 12;) {
        const auto reply = send_from("127.0.0.2", server.port(), "POST", "/auth/login",
                                     common::json::dump(login_body("ann@example.com", kOtherHash)));
        if (reply.status == 429) {
            const auto wait = reply.json()["retry_after_seconds"].get<std::int64_t>();
            waits.push_back(wait);
            server.advance_time(seconds(wait));
        } else {
            ASSERT_EQ(reply.status, 401u) << reply.body;
            ++guess;
        }
        EXPECT_EQ(login(server.port(), "ann@example.com", kHash).status, 200u);
    }
    // Five free guesses, then a delay that doubles with every further one.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64}));
    // While the stranger waits, the right password from there waits too: the
    // answer tells nothing about the guess.
    const auto held = send_from("127.0.0.2", server.port(), "POST", "/auth/login",
                                common::json::dump(login_body("ann@example.com", kHash)));
    EXPECT_EQ(held.status, 429u);
}

TEST(RateLimit, OnLoopbackStrangersFailuresDoNotLockTheOwnerOut) {
    ServiceOptions options;
    options.address_limit = RateLimit{4, seconds(600)};
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    // Every local client comes from 127.0.0.1: four failures on other accounts...
    for (int i = 0; i < 4; ++i) {
        const std::string email = "user" + std::to_string(i) + "@example.com";
        EXPECT_EQ(login(server.port(), email, kHash).status, 401u);
    }
    // ...hold back a wrong credential, but not the owner's right one.
    EXPECT_EQ(login(server.port(), "ann@example.com", kOtherHash).status, 429u);
    EXPECT_EQ(login(server.port(), "ann@example.com", kHash).status, 200u);
}

TEST(RateLimit, FailuresFromOneOutsideAddressAcrossAccountsAreLimited) {
    ServiceOptions options;
    options.address_limit = RateLimit{4, seconds(600)};
    auto service = Service::open(options, {});
    ASSERT_TRUE(service);
    AccountSpec ann;
    ann.email = "ann@example.com";
    ann.auth_hash = kHash;
    ASSERT_TRUE((*service)->create_account(ann));
    const auto login_from = [&](const std::string& address, const std::string& email,
                                const std::string& hash) {
        HttpRequest request;
        request.method = "POST";
        request.target = "/api/v1/auth/login";
        request.headers = {{"content-type", "application/json"}};
        request.body = common::json::dump(login_body(email, hash));
        request.remote_address = address;
        return (*service)->handle(request).response.status;
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login_from("203.0.113.9", "user" + std::to_string(i) + "@example.com", kHash),
                  401u);
    // Off loopback an address is a client: even the right hash waits there, and
    // another client does not.
    EXPECT_EQ(login_from("203.0.113.9", "ann@example.com", kHash), 429u);
    EXPECT_EQ(login_from("198.51.100.4", "ann@example.com", kHash), 200u);
}

TEST_F(TwoFactor, WrongCodesAreRateLimitedWithACode) {
    server.set_backoffs(Backoff{}, Backoff{.free = 2,
                                           .first_delay = seconds(60),
                                           .max_delay = seconds(600),
                                           .window = seconds(3600)});
    const auto pending = pending_token();
    EXPECT_EQ(verify(pending, "1").status, 401u);
    EXPECT_EQ(verify(pending, "2").status, 401u);
    const auto limited = verify(pending, "123456");
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.json()["code"], "rate_limit/exceeded");
    EXPECT_EQ(limited.json()["retry_after_seconds"], 60);
}

}  // namespace auth_test
}  // namespace
}  // namespace corvane::cloud::testing
