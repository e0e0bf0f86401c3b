// The sharing commands through the program's dispatcher against the cloud service
// in-process on 127.0.0.1: the interface's arguments read and refused in their order,
// and the answers in the interface's shapes. The protocol itself is tested in
// core/sharing/tests.
#include <gtest/gtest.h>

#include <string>

#include "cloud/routes/shares.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/rest/shares.hpp"
#include "core/session/session_handle.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/share.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "sync_protocol/share_messages.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace share_commands_test {

using common::json::Value;
namespace sp = sync_protocol;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// Builds an owned string from the token, so the result does not depend on the config object it was
// read through. The config is dereferenced without a check, so the client must already have its
// cloud sign-in.
std::string token_of(Client& client) {
    return std::string(client.state->sync_manager()->get_config()->access_token.view());
}

// Both parameters have the same type, so swapped arguments would still compile: the signing key
// goes first, the X25519 key second.
std::string fingerprint_of(const crypto::PublicKey& ed, const crypto::PublicKey& x) {
    return common::hex_encode(crypto::pubkey_fingerprint(ed, x));
}

// Works from the key pair in the client's own session, not from anything the service sent, which
// gives the tests an independent value to compare answers with.
std::string own_fingerprint(Client& client) {
    const auto keys = client.state->session()->get_v1_keys().value();
    return fingerprint_of(keys.share_ed25519_pk, keys.share_x25519_pk);
}

// Two registered accounts on one in-process service: Ann owns and shares an item, Bob receives it.
// Each test starts from a fresh pair and one synced login item.
class ShareCommands : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        // Each pair holds the address of a member pointer, so the loop body fills ann_ and bob_
        // themselves. A fatal failure here makes gtest skip the test body, so ann() and bob() are
        // not reached with null pointers.
        for (auto [client, email] : {std::pair{&ann_, kAnn}, std::pair{&bob_, kBob}}) {
            *client = &new_client(email);
            const Result registered =
                run(**client, "register", Value{{"email", email}, {"password", kPassword}});
            ASSERT_TRUE(registered.ok()) << registered.json;
        }
        auto item =
            vault::VaultItem::create(vault::ItemType::Login, "Team router", ann_->clock->now());
        auto section = vault::Section::create("default", "Details");
        section.add_field(vault::Field::text("username", "Username", "admin"));
        // The refusal test searches its answer for this password, so a change here must be
        // repeated there or that search proves nothing.
        section.add_field(vault::Field::password("password", "Password", "correct-h0rse"));
        item.sections.push_back(std::move(section));
        item_id_ = item.id.to_string();
        // Sharing looks the item up in the local session, so it has to be saved under the id kept
        // in item_id_ before any test calls share_create.
        ASSERT_TRUE(ann().state->session()->save_item(item));
        const Result synced = run(ann(), "sync_now");
        ASSERT_TRUE(synced.ok()) << synced.json;
    }

    Client& ann() { return *ann_; }
    Client& bob() { return *bob_; }

    // Asks as Ann, the way a sender would. gtest's ASSERT macros need a void function, so a
    // failure is recorded with EXPECT and an empty object is returned.
    Value bob_keys() {
        const Result keys = run(ann(), "share_get_recipient_pubkeys", Value{{"email", kBob}});
        EXPECT_TRUE(keys.ok()) << keys.json;
        return keys.ok() ? keys.value() : Value::object();
    }

    // A complete, valid argument set without an expiry; tests replace or add single members to get
    // their variants. Apart from the email, which is the constant, the recipient members come from
    // the answer of bob_keys().
    Value create_args(const Value& keys, const std::string& permission = "view") {
        return Value{{"itemId", item_id_},
                     {"recipientUserId", keys["user_id"]},
                     {"recipientEmail", kBob},
                     {"recipientX25519PkB64", keys["x25519_pk_b64"]},
                     {"recipientEd25519PkB64", keys["ed25519_pk_b64"]},
                     {"permission", permission}};
    }

    // Returns the new share's id, or an empty string after a recorded failure, so callers have to
    // check for empty before parsing it.
    std::string share_to_bob(const std::string& permission = "view") {
        const Result created = run(ann(), "share_create", create_args(bob_keys(), permission));
        EXPECT_TRUE(created.ok()) << created.json;
        return created.ok() ? created.value().get<std::string>() : std::string();
    }

    // Runs as Bob and hands back the raw result, so the caller can expect either success or
    // refusal.
    Result open(const std::string& share_id) {
        return run(bob(), "share_get_item", Value{{"shareId", share_id}});
    }

    // Set in SetUp from the references new_client returns; the fixture does not delete them.
    Client* ann_ = nullptr;
    Client* bob_ = nullptr;
    std::string item_id_;
};

TEST_F(ShareCommands, EachCommandAnswersInTheInterfacesShape) {
    // The recipient's keys as the sender sees them: the fingerprint is the recipient's own.
    const Value keys = bob_keys();
    EXPECT_EQ(keys["email"], kBob);
    EXPECT_EQ(keys["fingerprint_hex"], own_fingerprint(bob()));
    // The expected id is taken from the subject of Bob's own access token, not from another answer
    // of the same command.
    EXPECT_EQ(keys["user_id"], core::sharing::parse_jwt_sub_uuid(token_of(bob()))->to_string());
    EXPECT_EQ(common::base64_decode(keys["x25519_pk_b64"].get<std::string>())->size(), 32u);

    const Result created = run(ann(), "share_create", create_args(keys));
    ASSERT_TRUE(created.ok()) << created.json;
    // The answer is a bare JSON string holding the share's id, not an object.
    const std::string id = created.value().get<std::string>();
    ASSERT_TRUE(common::Uuid::parse(id)) << created.json;

    // Both lists, in the interface's member order; "view" went out as "read".
    const Result inbox = run(bob(), "share_inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.json;
    const Value rows = inbox.value();
    ASSERT_EQ(rows.size(), 1u);
    // Refers into rows, which is a named value so that the row is still there when the opened
    // share is compared with it further down.
    const Value& row = rows[0];
    EXPECT_EQ(row["id"], id);
    EXPECT_EQ(row["sender_user_id"],
              core::sharing::parse_jwt_sub_uuid(token_of(ann()))->to_string());
    EXPECT_EQ(row["recipient_user_id"], keys["user_id"]);
    EXPECT_EQ(row["item_id"], item_id_);
    EXPECT_EQ(row["permission"], "read");
    // Null because create_args leaves the expiry out.
    EXPECT_TRUE(row["expires_at"].is_null());
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00")) << row["created_at"];
    EXPECT_TRUE(row["recipient_dismissed_at"].is_null());
    // Rows of the list carry this member but leave it empty; the sender's fingerprint is checked
    // on the opened share below.
    EXPECT_EQ(row["fingerprint_hex"], "");
    // The peer is the other party: Ann in Bob's inbox, Bob in Ann's sent list.
    EXPECT_EQ(row["peer_email"], kAnn);
    // Looking members up by name cannot show their order, so the start of the raw text is
    // compared.
    EXPECT_TRUE(inbox.json.starts_with(R"([{"id":")" + id + R"(","sender_user_id":)"))
        << inbox.json;
    const Result sent = run(ann(), "share_sent");
    ASSERT_TRUE(sent.ok()) << sent.json;
    ASSERT_EQ(sent.value().size(), 1u);
    EXPECT_EQ(sent.value()[0]["id"], id);
    EXPECT_EQ(sent.value()[0]["peer_email"], kBob);

    // Opened: the sender's item as the sender stored it.
    const Result opened = open(id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    EXPECT_TRUE(opened.json.starts_with(R"({"item_plaintext":)")) << opened.json;
    const Value view = opened.value();
    // The item travels as a string inside the JSON answer, so it needs a second parse of its own
    // before it can be compared.
    const auto item = vault::deserialize(view["item_plaintext"].get<std::string>());
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, ann().state->session()->get_item(*common::Uuid::parse(item_id_)).value());
    EXPECT_EQ(view["sender_email"], kAnn);
    EXPECT_EQ(view["sender_pk_fingerprint_hex"], own_fingerprint(ann()));
    // Compares the whole object, so an extra or missing member fails too: the list's peer_email,
    // fingerprint_hex and recipient_dismissed_at do not belong here.
    EXPECT_EQ(view["share"], (Value{{"created_at", row["created_at"]},
                                    {"expires_at", nullptr},
                                    {"id", id},
                                    {"item_id", item_id_},
                                    {"permission", "read"},
                                    {"recipient_user_id", row["recipient_user_id"]},
                                    {"sender_user_id", row["sender_user_id"]}}));

    // Dismissing has to come before revoking, since a revoked share answers 404. The dismissed row
    // stays in Bob's inbox and only gains a timestamp where it had null.
    const Result dismissed = run(bob(), "share_dismiss", Value{{"shareId", id}});
    ASSERT_TRUE(dismissed.ok()) << dismissed.json;
    EXPECT_EQ(dismissed.json, "null");
    EXPECT_TRUE(run(bob(), "share_inbox").value()[0]["recipient_dismissed_at"].is_string());

    const Result revoked = run(ann(), "share_revoke", Value{{"shareId", id}});
    ASSERT_TRUE(revoked.ok()) << revoked.json;
    EXPECT_EQ(revoked.json, "null");
    // A refusal of dismiss or revoke names the request and the status, nothing of the body.
    const Result again = run(ann(), "share_revoke", Value{{"shareId", id}});
    EXPECT_EQ(again.code(), "network_error");
    EXPECT_EQ(again.message(), "Network error: revoke → 404 Not Found");
    const Result late = run(bob(), "share_dismiss", Value{{"shareId", id}});
    EXPECT_EQ(late.code(), "network_error");
    EXPECT_EQ(late.message(), "Network error: dismiss share → 404 Not Found");
}

// The expiry is read with its offset and reaches the service as the same instant; the
// permission is passed on as typed (core/sharing/tests has what is signed).
TEST_F(ShareCommands, TheExpiryIsReadWithItsOffset) {
    // The leading space is deliberate: "view" alone is turned into "read", while " view" matches
    // nothing and arrives untrimmed.
    Value args = create_args(bob_keys(), " view");
    args["expiresAtRfc3339"] = "2031-06-01T20:00:00.5+08:00";
    const Result created = run(ann(), "share_create", args);
    ASSERT_TRUE(created.ok()) << created.json;
    const Value rows = run(bob(), "share_inbox").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["permission"], " view");
    // 20:00:00.5 at +08:00 is 12:00:00.5 in UTC; the answer writes the fraction with three digits
    // and the offset as +00:00.
    EXPECT_EQ(rows[0]["expires_at"], "2031-06-01T12:00:00.500+00:00");
    EXPECT_TRUE(open(rows[0]["id"].get<std::string>()).ok());
}

// A refusal of the protocol reaches the interface as internal in its own words, and
// nothing of the item with it (core/sharing/tests has every tampering case).
TEST_F(ShareCommands, ARefusedShareAnswersInternalWithoutTheItem) {
    const std::string id = share_to_bob();
    ASSERT_FALSE(id.empty());
    const core::rest::Transport& client = *bob().state->http_client();
    // Fetches the genuine reply straight from the service, past the share_get_item command, so
    // that the altered copy differs from a valid one only in its signature. This must happen
    // before the injection replaces the route's answer.
    sp::SharedItemView view = core::rest::get_shared_item(client, server_->base_url(),
                                                          token_of(bob()), *common::Uuid::parse(id))
                                  .value();
    // Flipping one bit always changes the byte and keeps the signature's length, so the refusal
    // comes from verification and not from parsing.
    view.share.signature[10] ^= 1;
    cloud::Injection injection;
    // With a success status the client has to judge the body itself; an error status would be
    // refused for another reason.
    injection.status = 200u;
    injection.body = common::json::write(view);
    server_->inject(cloud::routes::kSharedItem, injection);
    const Result refused = open(id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), "internal");
    EXPECT_EQ(refused.message(), "分享签名验证失败（C5）—— 拒绝解密");
    // Searches the whole raw answer, not just the message, for the password set in SetUp.
    EXPECT_EQ(refused.json.find("correct-h0rse"), std::string::npos);
}

TEST_F(ShareCommands, RefusesBadArgumentsBeforeTheNetwork) {
    // Fetched once up front, because this request would otherwise disturb the request counts taken
    // in the loop.
    const Value keys = bob_keys();
    // Builds a new argument set for each case, so one bad value does not carry over to the next.
    // The key may be one create_args already has or, like the expiry, one it leaves out.
    const auto with = [&](const char* key, Value value) {
        Value args = create_args(keys);
        args[key] = std::move(value);
        return args;
    };
    // Well formed but unknown to Ann's session, so it passes the UUID parse and fails at the local
    // lookup.
    const std::string absent = common::Uuid::new_v4().to_string();
    // Messages are matched by their start, which leaves the parsers' details open. In Base64, 31,
    // 32 and 33 bytes all take 44 characters, so the text's length cannot reveal a wrong key size:
    // those cases must be caught after decoding, while the 44 dashes fail at the first symbol.
    const struct {
        const char* command;
        Value args;
        const char* code;
        std::string message_start;
    } cases[] = {
        {"share_create", with("itemId", "item"), "invalid_input", "item_id: "},
        {"share_create", with("recipientUserId", "bob"), "invalid_input", "recipient_user_id: "},
        {"share_create", with("recipientX25519PkB64", "AAAA="), "invalid_input",
         "recipient_x25519_pk_b64: Invalid input length 5"},
        {"share_create", with("recipientX25519PkB64", std::string(44, '-')), "invalid_input",
         "recipient_x25519_pk_b64: Invalid symbol '-' at offset 0"},
        {"share_create",
         with("recipientX25519PkB64", common::base64_encode(std::vector<std::uint8_t>(31, 1))),
         "invalid_input", "recipient x25519 pk must be 32 bytes"},
        {"share_create",
         with("recipientX25519PkB64", common::base64_encode(std::vector<std::uint8_t>(33, 1))),
         "invalid_input", "recipient x25519 pk must be 32 bytes"},
        {"share_create", with("recipientEd25519PkB64", "!"), "invalid_input",
         "recipient_ed25519_pk_b64: "},
        {"share_create", with("itemId", absent), "internal",
         "item " + absent + " not found locally"},
        {"share_create", with("expiresAtRfc3339", "next week"), "invalid_input",
         "expires_at_rfc3339: "},
        {"share_get_item", Value{{"shareId", "x"}}, "invalid_input", "Invalid UUID: "},
        {"share_dismiss", Value{{"shareId", "x"}}, "invalid_input", "Invalid UUID: "},
        {"share_revoke", Value{{"shareId", "x"}}, "invalid_input", "Invalid UUID: "},
    };
    for (const auto& c : cases) {
        // An unchanged count after the command shows that it was refused without a request
        // reaching the service.
        const std::size_t before = server_->requests().size();
        const Result refused = run(ann(), c.command, c.args);
        ASSERT_FALSE(refused.ok()) << c.command << " " << c.message_start;
        EXPECT_EQ(refused.code(), c.code) << c.message_start;
        EXPECT_TRUE(refused.message().starts_with(c.message_start)) << refused.message();
        EXPECT_EQ(server_->requests().size(), before) << c.message_start;
    }
    // A recipient's signing key of any length is accepted: it takes no part in the share.
    const Result odd = run(ann(), "share_create", with("recipientEd25519PkB64", "AAAA"));
    EXPECT_TRUE(odd.ok()) << odd.json;

    // Without a cloud sign-in every command says so first.
    Client& fresh = new_client("fresh");
    for (const auto& [command, args] : std::initializer_list<std::pair<const char*, Value>>{
             {"share_create", create_args(keys)},
             {"share_get_recipient_pubkeys", Value{{"email", kBob}}},
             {"share_sent", Value::object()},
             {"share_inbox", Value::object()},
             {"share_get_item", Value{{"shareId", "x"}}},
             {"share_dismiss", Value{{"shareId", "x"}}},
             {"share_revoke", Value{{"shareId", "x"}}}}) {
        const Result refused = run(fresh, command, args);
        EXPECT_EQ(refused.code(), "internal") << command;
        EXPECT_EQ(refused.message(), "Cloud sync not configured") << command;
    }
}

}  // namespace share_commands_test
}  // namespace
}  // namespace corvane::desktop::account_testing
