// Shares between accounts: kept exactly as the sender signed them, handed only to
// their two parties, bounded in size and number, gone with a revoke or an account.
#include <gtest/gtest.h>

#include "cloud/routes/shares.hpp"
#include "cloud/service.hpp"
#include "cloud/tests/fixture.hpp"
#include "common/encoding.hpp"

namespace corvane::cloud::testing {
namespace {
namespace shares_test {

// The item that SetUp pushes for ann and that share_body names unless told otherwise.
const std::string kItem = uuid_text(1);

// A share the server accepts as it stands. The three byte fields have different lengths and fill
// values (21, 22, 23), so fields swapped on the way would be noticed, and the creation time
// carries milliseconds to show that it comes back unrounded.
Json share_body(const std::string& recipient, const std::string& item = kItem) {
    return Json{{"recipient_email", recipient},
                {"item_id", item},
                {"ephemeral_x25519_pk", byte_array(32, 21)},
                {"enc_item_key_for_recipient", byte_array(72, 22)},
                {"permission", "read"},
                {"expires_at", nullptr},
                {"signature", byte_array(64, 23)},
                {"created_at", "2026-05-01T08:15:30.250Z"}};
}

// Reads the account id out of an access token without checking its signature. The payload lies
// between the two dots: for "aa.bb.cc" they are at 2 and 5, and substr(3, 2) gives "bb". The token
// must be well formed, as the decoded results are used unchecked.
std::string subject_of(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    auto payload = common::base64url_decode(token.substr(first + 1, second - first - 1));
    return common::json::parse(std::span<const std::uint8_t>(*payload)).value()["sub"];
}

// Gives each test its own server with three signed-in accounts. Ann is mostly the sender, bob the
// recipient and carol the outsider.
class Shares : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* email : {"ann@example.com", "bob@example.com", "carol@example.com"})
            register_account(server.port(), email);
        ann = sign_in(server.port(), "ann@example.com");
        bob = sign_in(server.port(), "bob@example.com");
        carol = sign_in(server.port(), "carol@example.com");
        // A share of an item the server doesn't hold is answered 404, so ann's item has to be
        // there before any test creates one. If this fails, gtest skips the test body.
        ASSERT_EQ(
            push(server.port(), ann.access_token, push_body({{item_json(kItem, 4), 0}})).status,
            200u);
    }
    // An empty token leaves the Authorization header out altogether, which is how the cases
    // without sign-in are made.
    Reply call(const std::string& method, const std::string& path, const std::string& token,
               const std::string& body = {}) {
        return send(server.port(), method, path, body,
                    token.empty() ? HeaderList{} : bearer(token));
    }
    // Uses EXPECT because ASSERT returns without a value and can't be used in a function that
    // returns a string. An answer without an id gives an empty string, for the caller to notice.
    std::string create(const Json& body, const std::string& token) {
        const auto created = call("POST", "/shares", token, common::json::dump(body));
        EXPECT_EQ(created.status, 201u) << created.body;
        return created.json().value("id", "");
    }

    TestServer server;
    SignedIn ann;
    SignedIn bob;
    SignedIn carol;
};

TEST_F(Shares, TheRecipientListsFetchesAndDismissesTheSenderRevokes) {
    // Bob's socket is opened before the share exists, with a ticket he fetches by his token; 101
    // is the status of a completed WebSocket upgrade.
    WsClient notices;
    ASSERT_EQ(notices.connect(
                  server.port(),
                  "/ws?ticket=" +
                      call("POST", "/auth/ws-ticket", bob.access_token).json().value("ticket", "")),
              101u);
    // The client can see the 101 before the server has the connection on its books. Without this
    // wait the notice could be sent while bob still counts as offline.
    ASSERT_TRUE(server.wait_ws_connected(*common::Uuid::parse(bob.device_id)));

    const std::string id = create(share_body("bob@example.com"), ann.access_token);
    ASSERT_TRUE(common::Uuid::parse(id));
    const auto notice = notices.read();
    ASSERT_TRUE(notice);
    // Compared as a whole, so the notice may carry nothing beyond its type and the share's id; the
    // content has to be fetched.
    EXPECT_EQ(common::json::parse(notice->payload).value(),
              (Json{{"type", "share_received"}, {"share_id", id}}));

    // Both lists hold the share as signed, each naming the other party.
    const Json sent = call("GET", "/shares/sent", ann.access_token).json();
    const Json inbox = call("GET", "/shares/inbox", bob.access_token).json();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(inbox.size(), 1u);
    const Json& row = sent[0];
    EXPECT_EQ(row["id"], id);
    // The request names no sender and gives the recipient as an address. Both account ids are
    // filled in by the server, and the tokens' subjects serve as an independent source for them.
    EXPECT_EQ(row["sender_user_id"], subject_of(ann.access_token));
    EXPECT_EQ(row["recipient_user_id"], subject_of(bob.access_token));
    EXPECT_EQ(row["item_id"], kItem);
    EXPECT_EQ(row["ephemeral_x25519_pk"], byte_array(32, 21));
    EXPECT_EQ(row["enc_item_key_for_recipient"], byte_array(72, 22));
    EXPECT_EQ(row["permission"], "read");
    EXPECT_TRUE(row["expires_at"].is_null());
    EXPECT_EQ(row["signature"], byte_array(64, 23));
    EXPECT_EQ(row["revision_wraps"], 0);
    EXPECT_EQ(row["created_at"], "2026-05-01T08:15:30.250Z");
    EXPECT_TRUE(row["recipient_dismissed_at"].is_null());
    EXPECT_EQ(row["peer_email"], "bob@example.com");
    // Both parties must see the same row except for peer_email, so a copy with that one member
    // exchanged checks all of bob's row in one comparison.
    Json as_received = row;
    as_received["peer_email"] = "ann@example.com";
    EXPECT_EQ(inbox[0], as_received);

    // The item comes with the sender's address and fingerprint, as the service holds them.
    const auto fetched = call("GET", "/shares/" + id + "/item", bob.access_token);
    ASSERT_EQ(fetched.status, 200u) << fetched.body;
    const Json view = fetched.json();
    EXPECT_EQ(view["share"], as_received);
    EXPECT_EQ(view["sender_email"], "ann@example.com");
    EXPECT_EQ(view["sender_pk_fingerprint"], byte_array(32, 7));
    EXPECT_EQ(view["item"]["id"], kItem);
    EXPECT_EQ(view["item"]["data"], item_json(kItem, 4)["data"]);

    // A dismissal is stamped once; the share stays readable.
    EXPECT_EQ(call("POST", "/shares/" + id + "/dismiss", bob.access_token).status, 204u);
    const Json dismissed = call("GET", "/shares/inbox", bob.access_token).json()[0];
    ASSERT_TRUE(dismissed["recipient_dismissed_at"].is_string());
    // Moves the clock so that a second stamp would differ from the first. Without it, a dismissal
    // that overwrote the time could go unnoticed.
    server.advance_time(std::chrono::seconds(5));
    EXPECT_EQ(call("POST", "/shares/" + id + "/dismiss", bob.access_token).status, 204u);
    EXPECT_EQ(call("GET", "/shares/inbox", bob.access_token).json()[0]["recipient_dismissed_at"],
              dismissed["recipient_dismissed_at"]);
    EXPECT_EQ(call("GET", "/shares/sent", ann.access_token).json()[0]["recipient_dismissed_at"],
              dismissed["recipient_dismissed_at"]);
    EXPECT_EQ(call("GET", "/shares/" + id + "/item", bob.access_token).status, 200u);

    EXPECT_EQ(call("DELETE", "/shares/" + id, ann.access_token).status, 204u);
    EXPECT_EQ(call("GET", "/shares/sent", ann.access_token).json(), Json::array());
    EXPECT_EQ(call("GET", "/shares/inbox", bob.access_token).json(), Json::array());
    EXPECT_EQ(call("GET", "/shares/" + id + "/item", bob.access_token).status, 404u);
    // The first revoke removed the share, so a repeated one finds nothing and is answered like an
    // unknown id.
    EXPECT_EQ(call("DELETE", "/shares/" + id, ann.access_token).status, 404u);
}

TEST_F(Shares, OnlyItsTwoPartiesSeeAShareAndEachOnlyActsAsItsRole) {
    const std::string id = create(share_body("bob@example.com"), ann.access_token);
    // With a valid token, a wrong role gets the same 404 as an id that doesn't exist, so the
    // answer doesn't reveal that the share is there. The create without a token sends no body and
    // still expects 401, so sign-in is checked before the body.
    const struct {
        const char* who;
        std::string token;
        std::string method;
        std::string path;
        unsigned status;
    } refused[] = {
        {"stranger fetches", carol.access_token, "GET", "/shares/" + id + "/item", 404u},
        {"stranger dismisses", carol.access_token, "POST", "/shares/" + id + "/dismiss", 404u},
        {"stranger revokes", carol.access_token, "DELETE", "/shares/" + id, 404u},
        {"sender fetches", ann.access_token, "GET", "/shares/" + id + "/item", 404u},
        {"sender dismisses", ann.access_token, "POST", "/shares/" + id + "/dismiss", 404u},
        {"recipient revokes", bob.access_token, "DELETE", "/shares/" + id, 404u},
        {"unknown share", bob.access_token, "GET", "/shares/" + uuid_text(99) + "/item", 404u},
        {"no token, create", "", "POST", "/shares", 401u},
        {"no token, sent", "", "GET", "/shares/sent", 401u},
        {"no token, inbox", "", "GET", "/shares/inbox", 401u},
        {"no token, item", "", "GET", "/shares/" + id + "/item", 401u},
        {"no token, dismiss", "", "POST", "/shares/" + id + "/dismiss", 401u},
        {"no token, revoke", "", "DELETE", "/shares/" + id, 401u},
    };
    for (const auto& r : refused)
        EXPECT_EQ(call(r.method, r.path, r.token).status, r.status) << r.who;
    EXPECT_EQ(call("GET", "/shares/sent", carol.access_token).json(), Json::array());
    EXPECT_EQ(call("GET", "/shares/inbox", carol.access_token).json(), Json::array());
    // Bob has received a share and ann has sent one, yet the opposite list of each is empty: the
    // lists go by role, not by mere involvement.
    EXPECT_EQ(call("GET", "/shares/sent", bob.access_token).json(), Json::array());
    EXPECT_EQ(call("GET", "/shares/inbox", ann.access_token).json(), Json::array());
    // Nothing of the refusals changed the share.
    const Json inbox = call("GET", "/shares/inbox", bob.access_token).json();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0]["recipient_dismissed_at"].is_null());

    // A sender shares only an item of its own account.
    const std::string bobs_item = uuid_text(2);
    ASSERT_EQ(
        push(server.port(), bob.access_token, push_body({{item_json(bobs_item, 5), 0}})).status,
        200u);
    // Carol is a registered recipient and the item does exist, in bob's account. The 404 therefore
    // means that the item is looked up among the sender's own.
    EXPECT_EQ(call("POST", "/shares", ann.access_token,
                   common::json::dump(share_body("carol@example.com", bobs_item)))
                  .status,
              404u);
}

TEST_F(Shares, RefusesMalformedAndOversizedShares) {
    // Changes one member of an otherwise valid share, so a refusal can be put down to that member
    // alone.
    const auto with = [](const char* member, Json value) {
        Json body = share_body("bob@example.com");
        body[member] = std::move(value);
        return body;
    };
    Json missing = share_body("bob@example.com");
    missing.erase("signature");
    const struct {
        const char* name;
        Json body;
        unsigned status;
    } cases[] = {
        {"missing signature", missing, 400u},
        {"short signature", with("signature", byte_array(63, 1)), 400u},
        {"long signature", with("signature", byte_array(65, 1)), 400u},
        {"short ephemeral key", with("ephemeral_x25519_pk", byte_array(31, 1)), 400u},
        {"empty wrapped key", with("enc_item_key_for_recipient", Json::array()), 400u},
        {"oversized wrapped key",
         with("enc_item_key_for_recipient", byte_array(kMaxWrappedItemKeyBytes + 1, 1)), 400u},
        {"empty permission", with("permission", ""), 400u},
        {"oversized permission", with("permission", std::string(kMaxSharePermissionBytes + 1, 'r')),
         400u},
        {"empty recipient", with("recipient_email", ""), 400u},
        {"unknown recipient", with("recipient_email", "dave@example.com"), 404u},
        {"recipient in another case", with("recipient_email", "BOB@example.com"), 404u},
        {"item not synced", with("item_id", uuid_text(50)), 404u},
        {"bad time", with("created_at", "yesterday"), 400u},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "/shares", ann.access_token, common::json::dump(c.body));
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_TRUE(answer.json().contains("message")) << c.name;
    }
    // One look after all the cases is enough: had any of them stored a share, it would be listed
    // here.
    EXPECT_EQ(call("GET", "/shares/sent", ann.access_token).json(), Json::array());
}

TEST_F(Shares, AnAccountTakesPartInABoundedNumberOfShares) {
    create(share_body("bob@example.com"), ann.access_token);
    // Fill ann's sent list to the limit with copies of the first share.
    ASSERT_TRUE(server.call([](Service& service) {
        return service.store()
            .connection()
            .exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                "INSERT INTO shares SELECT randomblob(16), sender_id, recipient_id, "
                "sender_user_id, recipient_user_id, item_id, ephemeral_x25519_pk, enc_item_key, "
                "permission, expires_at, signature, revision_wraps, created_at, dismissed_at "
                "FROM shares, n")
            .has_value();
    }));
    EXPECT_EQ(call("GET", "/shares/sent", ann.access_token).json().size(), kMaxSharesSent);
    // Addressed to carol, whose inbox is empty, so the 409 can only come from ann's full list.
    const auto refused = call("POST", "/shares", ann.access_token,
                              common::json::dump(share_body("carol@example.com")));
    EXPECT_EQ(refused.status, 409u) << refused.body;
    // Bob's inbox is full as well: nobody else can add to it.
    ASSERT_EQ(push(server.port(), carol.access_token, push_body({{item_json(kItem, 6), 0}})).status,
              200u);
    // Carol has sent nothing yet, so here it is the recipient's side that is full. She pushed the
    // item first because its absence would give a 404 instead; the same item id may exist in two
    // accounts.
    EXPECT_EQ(call("POST", "/shares", carol.access_token,
                   common::json::dump(share_body("bob@example.com")))
                  .status,
              409u);
    EXPECT_EQ(call("GET", "/shares/inbox", carol.access_token).json(), Json::array());
}

TEST_F(Shares, AnExpiredShareIsListedButNoLongerHandedOut) {
    Json body = share_body("bob@example.com");
    // Read from the service because advance_time moves its clock, not the system's.
    const auto now = server.call([](Service& service) { return service.now(); });
    // Dropping the fraction puts the expiry between 59 and 60 seconds ahead: the fetch right after
    // the create is still in time, and 61 seconds later it is past in any case.
    body["expires_at"] = common::format_rfc3339_z({now.seconds + 60, 0});
    const std::string id = create(body, ann.access_token);
    EXPECT_EQ(call("GET", "/shares/" + id + "/item", bob.access_token).status, 200u);
    server.advance_time(std::chrono::seconds(61));
    // Answered 403 and not 404, since the share still exists and its recipient still finds it in
    // the inbox.
    const auto expired = call("GET", "/shares/" + id + "/item", bob.access_token);
    EXPECT_EQ(expired.status, 403u);
    EXPECT_EQ(expired.json()["message"], "Share expired");
    EXPECT_EQ(call("GET", "/shares/inbox", bob.access_token).json()[0]["expires_at"],
              body["expires_at"]);
}

// Starts servers of its own on a named folder, because the fixture's server can't be restarted on
// its data.
TEST_F(Shares, GoWithEitherAccountAndSurviveARestart) {
    common::testing::TempDir folder;
    {
        TestServer kept({}, folder.path());
        for (const char* email : {"ann@example.com", "bob@example.com", "carol@example.com"})
            register_account(kept.port(), email);
        const SignedIn a = sign_in(kept.port(), "ann@example.com");
        ASSERT_EQ(push(kept.port(), a.access_token, push_body({{item_json(kItem, 4), 0}})).status,
                  200u);
        for (const char* to : {"bob@example.com", "carol@example.com"}) {
            const auto created = send(kept.port(), "POST", "/shares",
                                      common::json::dump(share_body(to)), bearer(a.access_token));
            ASSERT_EQ(created.status, 201u) << created.body;
        }
    }
    TestServer restarted({}, folder.path());
    const SignedIn a = sign_in(restarted.port(), "ann@example.com");
    const SignedIn c = sign_in(restarted.port(), "carol@example.com");
    // Both shares were made before the restart, so a count of two shows that they were read back
    // from the folder.
    EXPECT_EQ(
        send(restarted.port(), "GET", "/shares/sent", {}, bearer(a.access_token)).json().size(),
        2u);
    // Deletes a recipient. Her share must vanish from the sender's list as well, while the one to
    // bob stays.
    ASSERT_EQ(send(restarted.port(), "DELETE", "/auth/account", {}, bearer(c.access_token)).status,
              204u);
    const Json left =
        send(restarted.port(), "GET", "/shares/sent", {}, bearer(a.access_token)).json();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["peer_email"], "bob@example.com");
}

}  // namespace shares_test
}  // namespace
}  // namespace corvane::cloud::testing
