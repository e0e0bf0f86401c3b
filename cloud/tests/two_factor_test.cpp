// The second factor of a signed-in account over real HTTP on 127.0.0.1: set-up and
// confirmation with codes of the service's own clock (held still by the test), the
// drift window, codes used once, backup codes kept as hashes, turning it off, new
// backup codes, replacing the authenticator, rate limits and one account's drafts
// out of another's reach.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/routes/two_factor.hpp"
#include "cloud/tests/fixture.hpp"
#include "cloud/totp.hpp"
#include "common/encoding.hpp"
#include "crypto/totp.hpp"

namespace corvane::cloud::testing {
namespace {
namespace two_factor_test {

using std::chrono::seconds;

// Ten seconds into a time step, so that a step's whole drift window is in reach.
constexpr std::int64_t kStart = 1'750'000'030;

// Gives the server a fake clock that stands at kStart until a test moves it. A code worked out for
// a step therefore cannot go stale while the test runs, however slow the HTTP calls are.
ServiceOptions held_clock() {
    ServiceOptions options;
    options.clock = std::make_shared<common::FakeClock>(common::Timestamp{.seconds = kStart});
    return options;
}

// A time-based code is the counter-based HOTP code with the time step as its counter, so a test
// can ask for the code of a past or future step without touching the clock. Six digits and SHA-1
// match what the set-up URI announces.
std::string code_at(const std::string& secret_base32, std::int64_t step) {
    const auto secret = common::base32_decode_unpadded(secret_base32);
    EXPECT_TRUE(secret);
    return crypto::generate_hotp(*secret, static_cast<std::uint64_t>(step), 6,
                                 crypto::TotpAlgorithm::Sha1);
}

// Runs a server on a held clock with one account, signed in by password alone, and plays the
// authenticator by computing codes itself. The googletest library builds a new fixture for each
// test, so spent codes, counted failures and moved time do not carry over.
class AccountTwoFactor : public ::testing::Test {
protected:
    // The server is a member and already listening when this runs. The sign-in here is the
    // account's first device, which the device count in the first test includes.
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        ann = sign_in(server.port(), "ann@example.com").access_token;
    }
    // Integer division gives the number of whole 30-second steps since the epoch. At the start
    // 1750000030 / 30 is 58333334, ten seconds into that step; after advance(30) it is 58333335.
    std::int64_t step() const { return (kStart + elapsed) / 30; }
    // Moves the server's clock and the test's own count together. Moving the server alone would
    // leave step() behind, and the codes computed from it would be for the wrong time.
    void advance(std::int64_t by) {
        server.advance_time(seconds(by));
        elapsed += by;
    }
    // A null body is sent as an empty request body, while Json::object() is sent as {}. The GET
    // and DELETE calls rely on the first, set-up on the second.
    Reply call(const std::string& method, const std::string& path, const Json& body,
               const std::string& token) {
        return send(server.port(), method, path, body.is_null() ? "" : common::json::dump(body),
                    bearer(token));
    }
    Reply post(const std::string& path, const Json& body, const std::string& token) {
        return call("POST", path, body, token);
    }
    Json status(const std::string& token) {
        const auto reply = call("GET", "/auth/2fa/status", nullptr, token);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void; the reply body is printed to explain a failure.
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json();
    }
    // Set-up and confirmation at the current step; the secret and the backup codes.
    std::pair<std::string, std::vector<std::string>> turn_on(const std::string& token) {
        // The confirming code spends the current step. A caller that wants to use the same secret
        // again must take step() + 1 or move the clock first.
        const auto setup = post("/auth/2fa/setup", Json::object(), token);
        EXPECT_EQ(setup.status, 200u) << setup.body;
        const std::string secret = setup.json().value("secret_base32", "");
        const auto confirmed =
            post("/auth/2fa/confirm", Json{{"code", code_at(secret, step())}}, token);
        EXPECT_EQ(confirmed.status, 200u) << confirmed.body;
        return {secret, confirmed.json().value("recovery_codes", std::vector<std::string>{})};
    }
    // Does the password half of a login and returns the token that stands for it. It expects the
    // account to have the second factor on, so it is of no use before turn_on or after disabling.
    std::string pending(const std::string& email = "ann@example.com") {
        const auto reply = send(server.port(), "POST", "/auth/login",
                                common::json::dump(Json{{"email", email},
                                                        {"auth_hash", kHash},
                                                        {"device_name", nullptr},
                                                        {"device_type", "desktop"}}));
        EXPECT_EQ(reply.json().value("requires_2fa", false), true) << reply.body;
        return reply.json().value("pending_token", "");
    }
    // Each call logs in afresh through pending(), so a refused code cannot spoil the pending token
    // of the next attempt. It always signs in as the first account, and each success adds a
    // device.
    Reply verify(const std::string& code) {
        return send(server.port(), "POST", "/auth/2fa/verify",
                    common::json::dump(Json{{"pending_token", pending()},
                                            {"code_or_recovery", code},
                                            {"device_name", "Second"},
                                            {"device_type", "desktop"}}));
    }

    // Starts at kStart, which is why elapsed begins at zero: the two together must equal the
    // server's time.
    TestServer server{held_clock()};
    std::string ann;
    std::int64_t elapsed = 0;
};

// Follows one account from off to on and then through both ways of signing in. The order matters,
// since each code accepted changes what later ones are answered: call the confirming step S, then
// S + 1 signs in, and S is tried again after the clock has moved.
TEST_F(AccountTwoFactor, SetUpConfirmAndASecondDeviceSignsInWithACodeOrABackupCode) {
    EXPECT_EQ(
        status(ann),
        (Json{{"enabled", false}, {"recovery_codes_remaining", 0}, {"confirmed_at", nullptr}}));
    const auto setup = post("/auth/2fa/setup", Json::object(), ann);
    ASSERT_EQ(setup.status, 200u) << setup.body;
    const std::string secret = setup.json()["secret_base32"].get<std::string>();
    ASSERT_EQ(common::base32_decode_unpadded(secret)->size(), kTotpSecretBytes);
    // The @ of the address must be percent-encoded in the label, and the secret appears in the
    // same base32 text as in the secret_base32 field.
    EXPECT_EQ(setup.json()["otpauth_uri"],
              "otpauth://totp/Corvane:ann%40example.com?secret=" + secret +
                  "&issuer=Corvane&algorithm=SHA1&digits=6&period=30");
    // The URI is one the client's own parser reads back to the same secret.
    const auto params = crypto::parse_totp_uri(setup.json()["otpauth_uri"].get<std::string>());
    ASSERT_TRUE(params);
    EXPECT_EQ(params->secret, common::SecretBytes(*common::base32_decode_unpadded(secret)));

    // Not on before the code confirms it.
    EXPECT_EQ(status(ann)["enabled"], false);
    // A wrong code must not throw the draft away: the same secret is confirmed a few lines below.
    const auto wrong = post("/auth/2fa/confirm", Json{{"code", "000000"}}, ann);
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.json(), (Json{{"code", "auth/two_factor_invalid"}}));
    const auto confirmed = post("/auth/2fa/confirm", Json{{"code", code_at(secret, step())}}, ann);
    ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
    const auto codes = confirmed.json()["recovery_codes"].get<std::vector<std::string>>();
    ASSERT_EQ(codes.size(), kBackupCodeCount);
    for (const auto& code : codes) {
        EXPECT_EQ(code.size(), kBackupCodeLength);
        // These are the 32 characters of the base32 alphabet, which leaves out 0, 1, 8 and 9.
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    }
    const auto on = status(ann);
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["recovery_codes_remaining"], 10);
    // This is kStart written as UTC; the clock has not moved since the fixture was built.
    EXPECT_EQ(on["confirmed_at"], "2025-06-15T15:07:10Z");
    // Once on, a new set-up would replace it unproven.
    EXPECT_EQ(post("/auth/2fa/setup", Json::object(), ann).json(),
              (Json{{"code", "auth/two_factor_enabled"}}));

    // The confirming code is spent; the next step's code (within the drift) signs in.
    EXPECT_EQ(verify(code_at(secret, step())).json(), (Json{{"code", "auth/two_factor_reused"}}));
    // One step ahead of the server's clock is still accepted, and from here on S + 1 is the newest
    // step taken.
    const auto second = verify(code_at(secret, step() + 1));
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(second.json()["totp_enabled"], true);
    // An older step than one taken is refused too, even inside the window.
    advance(30);
    // The clock is now in step S + 1, so step() - 1 is S. It lies inside the drift window but
    // behind the newest step taken.
    EXPECT_EQ(verify(code_at(secret, step() - 1)).json(),
              (Json{{"code", "auth/two_factor_reused"}}));

    // A backup code, once; with spaces around it as a user pastes it.
    EXPECT_EQ(verify(" " + codes[3] + " ").status, 200u);
    // Sent without the spaces this time and still recognised as spent, so both spellings lead to
    // the same stored code.
    EXPECT_EQ(verify(codes[3]).json(), (Json{{"code", "auth/two_factor_reused"}}));
    EXPECT_EQ(status(ann)["recovery_codes_remaining"], 9);
    // The three are the sign-in of SetUp, the one with the code of S + 1 and the one with the
    // backup code. Refused attempts add none.
    EXPECT_EQ(server.devices("ann@example.com")->size(), 3u);

    // The service keeps no backup code and no code of it as it was issued.
    const auto stored = server.call([](Service& service) {
        std::vector<std::string> out;
        auto s = service.store().connection().prepare("SELECT code FROM totp_codes");
        while (s && (*s)->step().value_or(false)) out.push_back((*s)->text(0));
        return out;
    });
    // Still ten after one was used: a spent code keeps its row, and only the remaining count drops
    // to nine.
    EXPECT_EQ(stored.size(), 10u);
    for (const auto& code : codes) {
        EXPECT_EQ(std::find(stored.begin(), stored.end(), code), stored.end());
        EXPECT_NE(std::find(stored.begin(), stored.end(), backup_code_hash(1, code)), stored.end());
    }
}

// With S as the step spent by turn_on, the clock stands at S + 3, 6, 9, 12 and 15 for the five
// cases, and the codes sent are for S + 1, 8, 8, 12 and 16. The code of S + 8 is refused when two
// steps early and accepted when one step late, so a refusal does not spend a step.
TEST_F(AccountTwoFactor, OnlyCodesOfOneStepEitherSideOfNowAreTaken) {
    server.set_backoffs(Backoff{}, Backoff{.free = 100});  // the checks, not the limit
    const auto [secret, codes] = turn_on(ann);
    // Each case on a step after every one taken so far.
    const struct {
        std::int64_t offset;
        bool taken;
    } cases[] = {{-2, false}, {+2, false}, {-1, true}, {0, true}, {+1, true}};
    for (const auto& c : cases) {
        // Three whole steps, so that even the case at offset -2 is newer than the last step taken.
        // With less, it could be refused as reused and would say nothing about the window.
        advance(90);
        const auto reply = verify(code_at(secret, step() + c.offset));
        EXPECT_EQ(reply.status, c.taken ? 200u : 401u) << c.offset << ": " << reply.body;
    }
    // Too short, too long, the right length but not digits, and empty: all get the same answer as
    // a wrong code.
    for (const char* text : {"12345", "1234567", "abcdef", ""}) {
        EXPECT_EQ(verify(text).json(), (Json{{"code", "auth/two_factor_invalid"}})) << text;
    }
}

TEST_F(AccountTwoFactor, TheSetUpIsConfirmedOnlyBeforeItExpires) {
    // With no set-up started the answer is the same as for one that ran out.
    EXPECT_EQ(post("/auth/2fa/confirm", Json{{"code", "123456"}}, ann).json(),
              (Json{{"code", "auth/two_factor_setup_expired"}}));
    const auto setup = post("/auth/2fa/setup", Json::object(), ann);
    const std::string secret = setup.json()["secret_base32"].get<std::string>();
    // Exactly the draft's lifetime, so the last moment already counts as expired. The code below
    // is computed for the new time, which leaves the draft's age as the only reason to refuse it.
    advance(kTotpDraftSeconds);
    const auto late = post("/auth/2fa/confirm", Json{{"code", code_at(secret, step())}}, ann);
    EXPECT_EQ(late.status, 400u);
    EXPECT_EQ(late.json(), (Json{{"code", "auth/two_factor_setup_expired"}}));
    EXPECT_EQ(status(ann)["enabled"], false);
}

// A valid access token is not enough for either call; the password hash must be right as well.
TEST_F(AccountTwoFactor, DisableAndRegenerateProveThePassword) {
    const auto [secret, codes] = turn_on(ann);
    // The refusals must change nothing: the calls with the right password below still find the
    // second factor on.
    for (const char* path : {"/auth/2fa/disable", "/auth/2fa/recovery-codes/regenerate"}) {
        const auto refused = post(path, Json{{"auth_hash", kOtherHash}}, ann);
        EXPECT_EQ(refused.status, 401u) << path;
        EXPECT_EQ(refused.json(), (Json{{"code", "auth/invalid_credentials"}})) << path;
    }

    const auto renewed =
        post("/auth/2fa/recovery-codes/regenerate", Json{{"auth_hash", kHash}}, ann);
    ASSERT_EQ(renewed.status, 200u) << renewed.body;
    const auto fresh = renewed.json()["recovery_codes"].get<std::vector<std::string>>();
    ASSERT_EQ(fresh.size(), 10u);
    // Invalid rather than reused, though this code was never spent: renewing replaces the whole
    // old set.
    EXPECT_EQ(verify(codes[0]).json(), (Json{{"code", "auth/two_factor_invalid"}}));
    EXPECT_EQ(verify(fresh[0]).status, 200u);
    EXPECT_EQ(status(ann)["recovery_codes_remaining"], 9);

    const auto off = post("/auth/2fa/disable", Json{{"auth_hash", kHash}}, ann);
    EXPECT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(
        status(ann),
        (Json{{"enabled", false}, {"recovery_codes_remaining", 0}, {"confirmed_at", nullptr}}));
    // Signing in needs no second factor any more, and there are no codes to renew.
    const auto login = sign_in(server.port(), "ann@example.com");
    EXPECT_FALSE(login.access_token.empty());
    EXPECT_EQ(post("/auth/2fa/recovery-codes/regenerate", Json{{"auth_hash", kHash}}, ann).json(),
              (Json{{"code", "auth/two_factor_not_enabled"}}));
}

// With S as the step spent by turn_on, the old secret pays for the rotation with S + 1, and the
// new one is confirmed at S + 2 and signs in at S + 3. At S + 4 it authorises a second rotation,
// which is abandoned.
TEST_F(AccountTwoFactor, RotationProvesTheOldFactorAndConfirmsTheNewOne) {
    const auto [old_secret, codes] = turn_on(ann);
    const auto start = [&](const std::string& hash, const std::string& code) {
        return post("/auth/2fa/rotation", Json{{"auth_hash", hash}, {"code_or_recovery", code}},
                    ann);
    };
    // The code is good but the password is not. The same code starts the rotation below, so a
    // wrong password must not spend it.
    EXPECT_EQ(start(kOtherHash, code_at(old_secret, step() + 1)).json(),
              (Json{{"code", "auth/invalid_credentials"}}));
    EXPECT_EQ(start(kHash, "000000").json(), (Json{{"code", "auth/two_factor_invalid"}}));
    const auto started = start(kHash, code_at(old_secret, step() + 1));
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string rotation = started.json()["rotation_id"].get<std::string>();
    const std::string new_secret = started.json()["secret_base32"].get<std::string>();
    EXPECT_NE(new_secret, old_secret);

    // Moves to S + 2, a step the old secret has not used. Its code is then refused for coming from
    // the wrong secret, not for being reused.
    advance(60);
    const auto confirm = [&](const std::string& id, const std::string& code) {
        return post("/auth/2fa/rotation/confirm", Json{{"rotation_id", id}, {"code", code}}, ann);
    };
    EXPECT_EQ(confirm(rotation, code_at(old_secret, step())).json(),
              (Json{{"code", "auth/two_factor_invalid"}}));
    const auto done = confirm(rotation, code_at(new_secret, step()));
    ASSERT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(done.json()["enabled"], true);
    EXPECT_EQ(done.json()["recovery_codes_remaining"], 10);
    // The code is a fresh one of the right secret; the 404 comes from the rotation being finished
    // and its id no longer known.
    EXPECT_EQ(confirm(rotation, code_at(new_secret, step() + 1)).status, 404u);

    // The old authenticator is gone; the new one signs in; the backup codes stay.
    advance(30);
    EXPECT_EQ(verify(code_at(old_secret, step())).json(),
              (Json{{"code", "auth/two_factor_invalid"}}));
    EXPECT_EQ(verify(code_at(new_secret, step())).status, 200u);
    EXPECT_EQ(verify(codes[1]).status, 200u);

    // A started rotation can be abandoned; then it is unknown.
    advance(30);
    const auto again = start(kHash, code_at(new_secret, step()));
    ASSERT_EQ(again.status, 200u) << again.body;
    const std::string second = again.json()["rotation_id"].get<std::string>();
    EXPECT_EQ(call("DELETE", "/auth/2fa/rotation/" + second, nullptr, ann).status, 204u);
    EXPECT_EQ(call("DELETE", "/auth/2fa/rotation/" + second, nullptr, ann).status, 404u);
    // The code matches the abandoned secret, so only the missing draft can be the reason for the
    // refusal.
    EXPECT_EQ(
        confirm(second, code_at(again.json()["secret_base32"].get<std::string>(), step())).json(),
        (Json{{"code", "auth/two_factor_setup_expired"}}));
}

// Here the second account holds the right id and the right code, which leaves ownership as the
// only thing that can stop it.
TEST_F(AccountTwoFactor, AnotherAccountReachesNoneOfThisAccountsDrafts) {
    register_account(server.port(), "bob@example.com");
    const std::string bob = sign_in(server.port(), "bob@example.com").access_token;
    const auto [secret, codes] = turn_on(ann);
    const auto started =
        post("/auth/2fa/rotation",
             Json{{"auth_hash", kHash}, {"code_or_recovery", code_at(secret, step() + 1)}}, ann);
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string rotation = started.json()["rotation_id"].get<std::string>();
    const std::string new_secret = started.json()["secret_base32"].get<std::string>();

    EXPECT_EQ(status(bob)["enabled"], false);
    // Answered as not found, the same status as an id that is no longer known, so the reply does
    // not reveal that the rotation exists.
    EXPECT_EQ(post("/auth/2fa/rotation/confirm",
                   Json{{"rotation_id", rotation}, {"code", code_at(new_secret, step())}}, bob)
                  .status,
              404u);
    // Must also leave the draft in place, since its owner confirms it at the end.
    EXPECT_EQ(call("DELETE", "/auth/2fa/rotation/" + rotation, nullptr, bob).status, 404u);
    // Ann's set-up draft is not Bob's either.
    register_account(server.port(), "cid@example.com");
    const std::string cid = sign_in(server.port(), "cid@example.com").access_token;
    const auto drawn = post("/auth/2fa/setup", Json::object(), cid);
    const std::string cid_secret = drawn.json()["secret_base32"].get<std::string>();
    // The draft tried here is the third account's. Set-up carries no id, so the code is looked at
    // against the caller's own draft, and this caller has none.
    EXPECT_EQ(post("/auth/2fa/confirm", Json{{"code", code_at(cid_secret, step())}}, bob).json(),
              (Json{{"code", "auth/two_factor_setup_expired"}}));
    // Ann's rotation is still hers to confirm.
    EXPECT_EQ(post("/auth/2fa/rotation/confirm",
                   Json{{"rotation_id", rotation}, {"code", code_at(new_secret, step())}}, ann)
                  .status,
              200u);
    // Without a valid token nothing is answered.
    EXPECT_EQ(send(server.port(), "GET", "/auth/2fa/status").status, 401u);
}

TEST_F(AccountTwoFactor, WrongCodesAndPasswordsEachHoldTheirOwnAttemptsBack) {
    // Codes count per account, passwords per account and source.
    server.set_backoffs(Backoff{.free = 1,
                                .first_delay = seconds(300),
                                .max_delay = seconds(900),
                                .window = seconds(3600)},
                        Backoff{.free = 2,
                                .first_delay = seconds(300),
                                .max_delay = seconds(900),
                                .window = seconds(3600)});
    // The limits just set allow two wrong codes and one wrong password before a 300-second delay
    // begins.
    const auto setup = post("/auth/2fa/setup", Json::object(), ann);
    const std::string secret = setup.json()["secret_base32"].get<std::string>();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(post("/auth/2fa/confirm", Json{{"code", "000000"}}, ann).status, 401u);
    // The two wrong codes above have used up the allowance for codes, yet this is an ordinary 401:
    // passwords have their own count.
    EXPECT_EQ(post("/auth/2fa/disable", Json{{"auth_hash", kOtherHash}}, ann).status, 401u);
    // Even the right code is held back, so a guess made during the delay learns nothing from the
    // answer.
    const auto limited = post("/auth/2fa/confirm", Json{{"code", code_at(secret, step())}}, ann);
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.json()["code"], "rate_limit/exceeded");
    EXPECT_EQ(post("/auth/2fa/disable", Json{{"auth_hash", kOtherHash}}, ann).status, 429u);
    // Exactly the first delay, after which an attempt is let through again. The draft must outlive
    // this wait, so its lifetime has to stay above 300 seconds for the test to hold.
    advance(300);
    EXPECT_EQ(post("/auth/2fa/confirm", Json{{"code", code_at(secret, step())}}, ann).status, 200u);
}

}  // namespace two_factor_test
}  // namespace
}  // namespace corvane::cloud::testing
