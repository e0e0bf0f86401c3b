// The master password change over real HTTP on 127.0.0.1: a change session from
// init to commit, after which only the new password signs in, the generation is
// raised and every other device is told to sign in again; refused bodies, wrong
// proofs and their rate limit, the item count against the announcement, abort,
// expiry, a password changed meanwhile, and one account's sessions out of
// another's reach.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "cloud/routes/master_password.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace master_password_test {

using std::chrono::seconds;

const std::string kInit = "/auth/master-password/change/init";

// The session id goes into the path as it stands, so it must be the id that init returned. The
// step is "batch", "commit" or "abort".
std::string step_path(const std::string& session, const std::string& step) {
    return "/auth/master-password/change/" + session + "/" + step;
}

// The defaults make a change that init accepts: the proof kHash for the password in force, and
// kOtherDoubled as the new hash, which kOtherHash signs in against after the commit. The four
// sealed keys carry different marks, 11 to 14, so that a test can tell from the login answer
// whether two of them were swapped.
Json init_body(std::int32_t items_expected, const std::string& old_hash = kHash,
               const std::string& new_doubled = kOtherDoubled) {
    return Json{{"old_auth_hash", old_hash},
                {"new_auth_hash_doubled", new_doubled},
                {"new_enc_symmetric_key", byte_array(60, 11)},
                {"new_enc_vault_key", byte_array(60, 12)},
                {"new_enc_share_ed25519_sk", byte_array(60, 13)},
                {"new_enc_share_x25519_sk", byte_array(60, 14)},
                {"new_kdf_params", kdf_json()},
                {"items_expected", items_expected}};
}

// Builds items with the ids uuid_text(first) up to uuid_text(first + count - 1). Ranges that
// overlap send the same item again: (1, 3) and (3, 3) share item 3.
Json items_body(unsigned first, unsigned count) {
    Json items = Json::array();
    for (unsigned n = first; n < first + count; ++n)
        items.push_back(Json{{"item_id", uuid_text(n)},
                             {"data", byte_array(40, 1)},
                             {"enc_item_key", byte_array(72, 2)}});
    return Json{{"items", items}, {"folders", Json::array()}};
}

// The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. A reply without a ticket gives an empty string, and the caller's own check of the
// connection must then stop the test.
std::string ticket(std::uint16_t port, const std::string& access) {
    const auto reply = send(port, "POST", "/auth/ws-ticket", {}, bearer(access));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().value("ticket", "");
}

class MasterPasswordChange : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test has its own server, and moved
    // clocks, changed backoffs and revoked tokens stay within it.
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        ann = sign_in(server.port(), "ann@example.com");
    }
    Reply post(const std::string& path, const Json& body, const std::string& token) {
        return send(server.port(), "POST", path, common::json::dump(body), bearer(token));
    }
    // An open session for `items` items; its id.
    std::string open(std::int32_t items, const std::string& token) {
        // Uses the default proof, so it works only while kHash is the account's password. Opening
        // a session also ends the one the account had open before.
        const auto reply = post(kInit, init_body(items), token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json().value("session_id", "");
    }
    // Takes the hash a client sends (kHash, kOtherHash), not the doubled form that init takes for
    // the new password. The address is fixed to ann's.
    Reply login(const std::string& hash) {
        return send(server.port(), "POST", "/auth/login",
                    common::json::dump(Json{{"email", "ann@example.com"},
                                            {"auth_hash", hash},
                                            {"device_name", nullptr},
                                            {"device_type", "desktop"}}));
    }

    TestServer server;
    // These tokens die with the first successful commit, so whatever needs them must come before
    // it.
    SignedIn ann;
};

TEST_F(MasterPasswordChange, ACommitPutsTheNewPasswordInForceAndSignsEveryDeviceOut) {
    // A second device of the same account, signed in before the change so that there are foreign
    // tokens to revoke and a socket to notify.
    const SignedIn other = sign_in(server.port(), "ann@example.com", kHash, "Desktop at home");
    WsClient listener;
    ASSERT_EQ(
        listener.connect(server.port(), "/ws?ticket=" + ticket(server.port(), other.access_token)),
        101u);
    // The 101 reply alone does not show that the server has the socket on its books. Without this
    // wait the push below could come too early for the listener, and the reads further down would
    // not find the messages they expect.
    ASSERT_TRUE(server.wait_ws_connected(*common::Uuid::parse(other.device_id)));
    ASSERT_EQ(push(server.port(), ann.access_token,
                   push_body({{item_json(uuid_text(1)), 0}, {item_json(uuid_text(2)), 0}}))
                  .status,
              200u);

    // Five items are announced although the vault holds two. The number is held against the
    // uploads of the session, not against the vault.
    const auto init = post(kInit, init_body(5), ann.access_token);
    ASSERT_EQ(init.status, 200u) << init.body;
    const Json opened = init.json();
    EXPECT_EQ(opened["upload_batch_limit"], 100);
    EXPECT_TRUE(common::parse_rfc3339(opened["expires_at"].get<std::string>()));
    const std::string session = opened["session_id"].get<std::string>();

    auto batch = post(step_path(session, "batch"), items_body(1, 3), ann.access_token);
    ASSERT_EQ(batch.status, 200u) << batch.body;
    EXPECT_EQ(batch.body, R"({"items_uploaded":3,"items_expected":5})");
    // An item sent again counts once.
    batch = post(step_path(session, "batch"), items_body(3, 3), ann.access_token);
    // Ids 1 to 3 and then 3 to 5 are six uploads but five different items, so the count is 5 and
    // the commit can go through.
    EXPECT_EQ(batch.body, R"({"items_uploaded":5,"items_expected":5})");

    const auto commit = post(step_path(session, "commit"), Json::object(), ann.access_token);
    ASSERT_EQ(commit.status, 200u) << commit.body;
    // The body is compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(commit.body,
              R"({"key_generation":2,"new_revision":1,"stale_emergency_contact_ids":[]})");

    // The other device is told, and its tokens are gone like those of the device that
    // made the change.
    const auto pushed = listener.read();  // the push above
    ASSERT_TRUE(pushed);
    EXPECT_EQ(common::json::parse(pushed->payload).value()["type"], "sync_notify");
    // Messages are read in the order they were sent, so the notice of the push had to be taken off
    // the socket before this one.
    const auto notice = listener.read();
    ASSERT_TRUE(notice);
    EXPECT_EQ(common::json::parse(notice->payload).value(),
              (Json{{"type", "force_reauth"}, {"reason", "password_changed"}}));
    // Both tokens of both devices are tried. A refresh token that still worked would let a device
    // fetch a new access token without the new password.
    for (const SignedIn* device : std::array<const SignedIn*, 2>{&ann, &other}) {
        EXPECT_EQ(pull(server.port(), device->access_token, 0).status, 401u);
        const Json refresh = Json::object({{"refresh_token", device->refresh_token}});
        EXPECT_EQ(send(server.port(), "POST", "/auth/refresh", common::json::dump(refresh)).status,
                  401u);
    }
    EXPECT_EQ(login(kHash).status, 401u);
    const auto fresh = login(kOtherHash);
    ASSERT_EQ(fresh.status, 200u) << fresh.body;
    const Json answer = fresh.json();
    EXPECT_EQ(answer["key_generation"], 2);
    // The marks 11 to 14 from init_body come back each in its own member, which shows that no key
    // was dropped or put in another's place.
    EXPECT_EQ(answer["enc_symmetric_key"], byte_array(60, 11));
    EXPECT_EQ(answer["enc_vault_key"], byte_array(60, 12));
    EXPECT_EQ(answer["enc_share_ed25519_sk"], byte_array(60, 13));
    EXPECT_EQ(answer["enc_share_x25519_sk"], byte_array(60, 14));
    EXPECT_EQ(answer["share_ed25519_pk"], byte_array(32, 5));  // the public keys stay
    // The vault is as it was.
    EXPECT_EQ(server.vault("ann@example.com")->items.size(), 2u);
    // The session is spent.
    EXPECT_EQ(post(step_path(session, "commit"), Json::object(),
                   answer["access_token"].get<std::string>())
                  .status,
              404u);
}

// Every live emergency grant was wrapped under the generation the commit leaves behind: the
// commit names them all (a revoked one needs no new invitation).
TEST_F(MasterPasswordChange, TheCommitReportsEveryGrantItMakesStale) {
    // The grantee needs an account first, because the insert below takes her id from the store.
    register_account(server.port(), "bea@example.com");
    const struct {
        unsigned id;
        const char* status;
    } grants[] = {{1, "accepted"}, {2, "revoked"}, {3, "pending"}};
    ASSERT_TRUE(server.call([&](Service& service) {
        // The lookup has two levels: the outer one is empty when the query fails, the inner one
        // when there is no such account. Both are tested before either is dereferenced.
        auto grantor = service.store().account_by_email("ann@example.com");
        auto grantee = service.store().account_by_email("bea@example.com");
        if (!grantor || !*grantor || !grantee || !*grantee) return false;
        for (const auto& g : grants) {
            // The rows go straight into the table so that each can have the status the test wants.
            // The grant id is also the last digit of created_at: id 1 gives 2026-01-01T00:00:01Z.
            // That holds for ids of one digit only.
            auto s = service.store().connection().prepare(
                "INSERT INTO emergency_grants(id, grantor_id, grantee_id, grantee_email, status, "
                "wait_hours, permission, enc_vault_key, grantor_signature, created_at, "
                "wrapped_generation) VALUES(?1, ?2, ?3, 'bea@example.com', ?4, 24, 'view', "
                "x'01', x'02', '2026-01-01T00:00:0' || ?5 || 'Z', 1)");
            if (!s) return false;
            const auto id = *common::Uuid::parse(uuid_text(g.id));
            // The first bind that fails, or a failed run, ends the lambda with false, which the
            // ASSERT_TRUE around the call reports.
            if (!(*s)->bind_blob(1, id.bytes) || !(*s)->bind(2, (*grantor)->id) ||
                !(*s)->bind(3, (*grantee)->id) || !(*s)->bind(4, std::string_view(g.status)) ||
                !(*s)->bind(5, std::int64_t{g.id}) || !(*s)->run())
                return false;
        }
        return true;
    }));
    const std::string session = open(0, ann.access_token);
    const auto commit = post(step_path(session, "commit"), Json::object(), ann.access_token);
    ASSERT_EQ(commit.status, 200u) << commit.body;
    // JSON arrays compare in order, so grant 1 must be named before grant 3, and the revoked grant
    // 2 must be absent.
    Json stale = Json::array();
    stale.push_back(uuid_text(1));
    stale.push_back(uuid_text(3));
    EXPECT_EQ(commit.json()["stale_emergency_contact_ids"], stale);
}

TEST_F(MasterPasswordChange, InitRefusesWhatCannotBeAValidChange) {
    // Each case changes one member of a body that is otherwise valid, so the status can only come
    // from that member.
    auto with = [](const char* member, Json value) {
        Json body = init_body(1);
        body[member] = std::move(value);
        return body;
    };
    Json lower = kdf_json();
    lower["iterations"] = 2;
    Json missing = init_body(1);
    missing.erase("new_enc_vault_key");
    // The upper case hash keeps 63 characters and replaces the last, so its length is unchanged
    // and only the case is at fault. The wrong password comes last: its body is well formed, hence
    // 403 and not 400, and no later case runs after a failed proof.
    const struct {
        const char* what;
        Json body;
        unsigned status;
    } cases[] = {
        {"a missing member", missing, 400},
        {"a doubled hash in upper case",
         with("new_auth_hash_doubled", std::string(kOtherDoubled).substr(0, 63) + "E"), 400},
        {"an empty sealed key", with("new_enc_symmetric_key", Json::array()), 400},
        {"an oversized sealed key", with("new_enc_share_x25519_sk", byte_array(4097, 1)), 400},
        {"lower costs", with("new_kdf_params", lower), 400},
        {"no algorithm",
         with("new_kdf_params",
              Json{{"algorithm", ""}, {"memory_kb", 65536}, {"iterations", 3}, {"parallelism", 4}}),
         400},
        {"a negative count", with("items_expected", -1), 400},
        {"the wrong old password", with("old_auth_hash", kOtherHash), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(kInit, c.body, ann.access_token).status, c.status);
    }
    // Sent without a token. The body is valid, so the 401 is about the sign-in alone.
    EXPECT_EQ(send(server.port(), "POST", kInit, common::json::dump(init_body(1))).status, 401u);
    // Nothing changed: the old password still signs in.
    EXPECT_EQ(login(kHash).status, 200u);
}

TEST_F(MasterPasswordChange, WrongProofsOfTheOldPasswordAreRateLimited) {
    // Two failures are free and the third attempt is held. The delay of 600 seconds is far longer
    // than the test runs, so the hold cannot end by itself.
    server.set_backoffs(Backoff{.free = 2,
                                .first_delay = seconds(600),
                                .max_delay = seconds(900),
                                .window = seconds(3600)},
                        Backoff{});
    EXPECT_EQ(post(kInit, init_body(0, kOtherHash), ann.access_token).status, 403u);
    EXPECT_EQ(post(kInit, init_body(0, kOtherHash), ann.access_token).status, 403u);
    const auto held = post(kInit, init_body(0, kOtherHash), ann.access_token);
    EXPECT_EQ(held.status, 429u);
    EXPECT_EQ(held.json()["code"], "rate_limit/exceeded");
    // The right password from the owner's own loopback client still waits for the account.
    EXPECT_EQ(post(kInit, init_body(0), ann.access_token).status, 429u);
    // One second past first_delay. This is enough only because the two attempts refused with 429
    // did not lengthen the wait.
    server.advance_time(seconds(601));
    EXPECT_EQ(post(kInit, init_body(0), ann.access_token).status, 200u);
}

TEST_F(MasterPasswordChange, TheCommitWantsExactlyTheAnnouncedItems) {
    const std::string session = open(3, ann.access_token);
    // Nothing of the three items is uploaded yet. The 409 leaves the session open, and the batches
    // below go on with it.
    EXPECT_EQ(post(step_path(session, "commit"), Json::object(), ann.access_token).status, 409u);
    // Four items against three announced: the batch is refused whole, not cut down to the three
    // that would fit.
    EXPECT_EQ(post(step_path(session, "batch"), items_body(1, 4), ann.access_token).status, 400u);
    // The refused batch left nothing behind.
    EXPECT_EQ(post(step_path(session, "batch"), items_body(1, 2), ann.access_token).body,
              R"({"items_uploaded":2,"items_expected":3})");
    // One more than the upload_batch_limit of 100 that init reports. The batch is also over the
    // announced count, yet the answer is 413 and not 400, so the size limit is judged first.
    EXPECT_EQ(post(step_path(session, "batch"), items_body(10, 101), ann.access_token).status,
              413u);
    // With two items stored, this one would make exactly three, so only the empty key can be the
    // reason for the refusal.
    Json no_key = items_body(7, 1);
    no_key["items"][0]["enc_item_key"] = Json::array();
    EXPECT_EQ(post(step_path(session, "batch"), no_key, ann.access_token).status, 400u);
    // Still two of three, which shows that none of the refused items was counted.
    EXPECT_EQ(post(step_path(session, "commit"), Json::object(), ann.access_token).status, 409u);
    EXPECT_EQ(login(kHash).status, 200u);
    // With no items announced the commit follows init at once.
    const std::string empty = open(0, ann.access_token);
    EXPECT_EQ(post(step_path(empty, "commit"), Json::object(), ann.access_token).status, 200u);
    EXPECT_EQ(login(kOtherHash).status, 200u);
}

TEST_F(MasterPasswordChange, AbortExpiryAndANewerSessionEndASession) {
    const std::string aborted = open(1, ann.access_token);
    EXPECT_EQ(post(step_path(aborted, "abort"), Json::object(), ann.access_token).body, "{}");
    EXPECT_EQ(post(step_path(aborted, "batch"), items_body(1, 1), ann.access_token).status, 404u);
    // A second abort is not accepted quietly: the session is gone and answers like an unknown one.
    EXPECT_EQ(post(step_path(aborted, "abort"), Json::object(), ann.access_token).status, 404u);

    const std::string expired = open(0, ann.access_token);
    // Moves the clock by the session's lifetime with no second added. The answer is then 404 and
    // not 401, so the access token has outlived the session.
    server.advance_time(seconds(routes::kMasterPasswordChangeSeconds));
    EXPECT_EQ(post(step_path(expired, "commit"), Json::object(), ann.access_token).status, 404u);

    const std::string replaced = open(0, ann.access_token);
    const std::string newest = open(0, ann.access_token);
    // Must run before the newest session commits, since that commit revokes ann's token and this
    // request would then get 401.
    EXPECT_EQ(post(step_path(replaced, "commit"), Json::object(), ann.access_token).status, 404u);
    EXPECT_EQ(login(kHash).status, 200u);
    EXPECT_EQ(post(step_path(newest, "commit"), Json::object(), ann.access_token).status, 200u);
}

TEST_F(MasterPasswordChange, ASessionOpenedBeforeAnotherChangeOfThePasswordCannotCommit) {
    const std::string session = open(0, ann.access_token);
    // A recovery puts another password in force while the session is open.
    ASSERT_TRUE(server.call([](Service& s) {
        const auto found = s.store().account_by_email("ann@example.com");
        if (!found || !*found) return false;
        const Account& account = **found;
        // The account keeps its keys and only the password hash changes. The generation is not
        // raised by this, as the check for 1 below shows.
        return s.store().replace_credentials(account.id, kOtherDoubled, account.keys).has_value();
    }));
    const SignedIn again = sign_in(server.port(), "ann@example.com", kOtherHash);
    // The new sign-in reaches the session opened with the earlier token, so a session belongs to
    // the account and not to one device. The answer is 409 because the session is found but rests
    // on a password no longer in force.
    EXPECT_EQ(post(step_path(session, "commit"), Json::object(), again.access_token).status, 409u);
    // The password of the recovery stays, and the spent session is gone.
    EXPECT_EQ(login(kOtherHash).status, 200u);
    // The session carried the same new hash as the recovery, so the login above would succeed
    // either way. The generation tells them apart: a commit would have raised it to 2.
    EXPECT_EQ(server.key_generation("ann@example.com"), 1);
    EXPECT_EQ(post(step_path(session, "abort"), Json::object(), again.access_token).status, 404u);
}

TEST_F(MasterPasswordChange, OneAccountsSessionIsUnknownToAnother) {
    register_account(server.port(), "bob@example.com", kOtherDoubled);
    const SignedIn bob = sign_in(server.port(), "bob@example.com", kOtherHash);
    const std::string session = open(1, ann.access_token);
    // Another account gets the same 404 as for a session that does not exist, so the answer does
    // not give away that the id is in use.
    for (const char* step : {"batch", "commit", "abort"}) {
        SCOPED_TRACE(step);
        // The batch gets a well-formed body, so that the refusal cannot be put down to its
        // contents.
        const Json body = std::string(step) == "batch" ? items_body(1, 1) : Json::object();
        EXPECT_EQ(post(step_path(session, step), body, bob.access_token).status, 404u);
    }
    // The session still takes ann's batch, so bob's commit and abort did not end it.
    EXPECT_EQ(post(step_path(session, "batch"), items_body(1, 1), ann.access_token).body,
              R"({"items_uploaded":1,"items_expected":1})");
    EXPECT_EQ(post(step_path(session, "commit"), Json::object(), ann.access_token).status, 200u);
    EXPECT_EQ(login(kOtherHash).status, 200u);
    // Written out because login() is tied to ann's address. Bob's password was kOtherHash from the
    // start, and ann's commit must leave it working.
    EXPECT_EQ(send(server.port(), "POST", "/auth/login",
                   common::json::dump(Json{{"email", "bob@example.com"},
                                           {"auth_hash", kOtherHash},
                                           {"device_name", nullptr},
                                           {"device_type", "desktop"}}))
                  .status,
              200u);
}

}  // namespace master_password_test
}  // namespace
}  // namespace corvane::cloud::testing
