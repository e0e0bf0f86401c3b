// The sharing commands: the user id read from the access token, and, through the
// program's dispatcher against the cloud service in-process on 127.0.0.1, sharing one
// item between two accounts, with a service that tampers with what it hands out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloud/routes/shares.hpp"
#include "cloud/routes/users.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/rest/shares.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "sync_protocol/share_messages.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::commands {
namespace {

std::string b64url(std::string_view text) {
    return common::base64url_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ParseJwtSubUuid, ReadsTheSubjectAndNothingElse) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string payload = b64url(R"({"sub":")" + id + R"(","exp":1})");
    for (const std::string& token : {"e30." + payload + ".sig", "e30." + payload,
                                     "." + payload + ".", "x." + payload + ".a.b"}) {
        auto sub = parse_jwt_sub_uuid(token);
        ASSERT_TRUE(sub) << token << ": " << sub.error().message();
        EXPECT_EQ(sub->to_string(), id);
    }
    // Upper-case hex and the braced form are still that UUID.
    EXPECT_EQ(
        parse_jwt_sub_uuid("h." + b64url(R"({"sub":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})"))
            ->to_string(),
        id);

    const struct {
        std::string token;
        std::string message_start;
    } refused[] = {
        {"no-dots-at-all", "JWT missing payload"},
        {"h." + b64url(R"({"sub":"x"})") + "=", "JWT payload b64: "},
        {"h.e30=.s", "JWT payload b64: Invalid symbol '=' at offset 3"},
        {"h.e+0.s", "JWT payload b64: Invalid symbol '+'"},
        {"h." + b64url("{") + ".s", "JWT payload JSON: "},
        {"h..s", "JWT payload JSON: "},
        {"h." + b64url(R"({"sub":12})") + ".s", "JWT missing sub"},
        {"h." + b64url(R"({"iss":"a"})") + ".s", "JWT missing sub"},
        {"h." + b64url(R"(["sub"])") + ".s", "JWT missing sub"},
        {"h." + b64url(R"("sub")") + ".s", "JWT missing sub"},
        {"h." + b64url(R"({"sub":"ann@example.com"})") + ".s", "sub not UUID: "},
    };
    for (const auto& r : refused) {
        auto sub = parse_jwt_sub_uuid(r.token);
        ASSERT_FALSE(sub) << r.token;
        EXPECT_EQ(sub.error().code(), AppErrorCode::Internal) << r.token;
        EXPECT_TRUE(sub.error().message().starts_with(r.message_start))
            << r.token << ": " << sub.error().message();
    }
}

}  // namespace
}  // namespace corvane::desktop::commands

namespace corvane::desktop::account_testing {
namespace {

using common::json::Value;
namespace sp = sync_protocol;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

std::string token_of(Client& client) {
    return std::string(client.state->sync_manager()->get_config()->access_token.view());
}

std::string fingerprint_of(const crypto::PublicKey& ed, const crypto::PublicKey& x) {
    return common::hex_encode(crypto::pubkey_fingerprint(ed, x));
}

std::string own_fingerprint(Client& client) {
    const auto keys = client.state->session()->get_v1_keys().value();
    return fingerprint_of(keys.share_ed25519_pk, keys.share_x25519_pk);
}

class ShareCommands : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        for (auto [client, email] : {std::pair{&ann_, kAnn}, std::pair{&bob_, kBob}}) {
            *client = &new_client(email);
            const Result registered =
                run(**client, "register", Value{{"email", email}, {"password", kPassword}});
            ASSERT_TRUE(registered.ok()) << registered.json;
        }
        auto item = vault::VaultItem::create(vault::ItemType::Login, "Team router");
        auto section = vault::Section::create("default", "Details");
        section.add_field(vault::Field::text("username", "Username", "admin"));
        section.add_field(vault::Field::password("password", "Password", "correct-h0rse"));
        item.sections.push_back(std::move(section));
        item_id_ = item.id.to_string();
        ASSERT_TRUE(ann().state->session()->save_item(item));
        const Result synced = run(ann(), "sync_now");
        ASSERT_TRUE(synced.ok()) << synced.json;
    }

    Client& ann() { return *ann_; }
    Client& bob() { return *bob_; }

    Value bob_keys() {
        const Result keys = run(ann(), "share_get_recipient_pubkeys", Value{{"email", kBob}});
        EXPECT_TRUE(keys.ok()) << keys.json;
        return keys.ok() ? keys.value() : Value::object();
    }

    Value create_args(const Value& keys, const std::string& permission = "view") {
        return Value{{"itemId", item_id_},
                     {"recipientUserId", keys["user_id"]},
                     {"recipientEmail", kBob},
                     {"recipientX25519PkB64", keys["x25519_pk_b64"]},
                     {"recipientEd25519PkB64", keys["ed25519_pk_b64"]},
                     {"permission", permission}};
    }

    std::string share_to_bob(const std::string& permission = "view") {
        const Result created = run(ann(), "share_create", create_args(bob_keys(), permission));
        EXPECT_TRUE(created.ok()) << created.json;
        return created.ok() ? created.value().get<std::string>() : std::string();
    }

    Result open(const std::string& share_id) {
        return run(bob(), "share_get_item", Value{{"shareId", share_id}});
    }

    Client* ann_ = nullptr;
    Client* bob_ = nullptr;
    std::string item_id_;
};

TEST_F(ShareCommands, TheRecipientListsAndOpensTheShareAndTheSenderRevokesIt) {
    // The recipient's keys as the sender sees them: the fingerprint is the recipient's own.
    const Value keys = bob_keys();
    EXPECT_EQ(keys["email"], kBob);
    EXPECT_EQ(keys["fingerprint_hex"], own_fingerprint(bob()));
    EXPECT_EQ(keys["user_id"], commands::parse_jwt_sub_uuid(token_of(bob()))->to_string());
    EXPECT_EQ(common::base64_decode(keys["x25519_pk_b64"].get<std::string>())->size(), 32u);

    const Result created = run(ann(), "share_create", create_args(keys));
    ASSERT_TRUE(created.ok()) << created.json;
    const std::string id = created.value().get<std::string>();
    ASSERT_TRUE(common::Uuid::parse(id)) << created.json;

    // Both lists, in the interface's member order; "view" went out as "read".
    const Result inbox = run(bob(), "share_inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.json;
    const Value rows = inbox.value();
    ASSERT_EQ(rows.size(), 1u);
    const Value& row = rows[0];
    EXPECT_EQ(row["id"], id);
    EXPECT_EQ(row["sender_user_id"], commands::parse_jwt_sub_uuid(token_of(ann()))->to_string());
    EXPECT_EQ(row["recipient_user_id"], keys["user_id"]);
    EXPECT_EQ(row["item_id"], item_id_);
    EXPECT_EQ(row["permission"], "read");
    EXPECT_TRUE(row["expires_at"].is_null());
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00")) << row["created_at"];
    EXPECT_TRUE(row["recipient_dismissed_at"].is_null());
    EXPECT_EQ(row["fingerprint_hex"], "");
    EXPECT_EQ(row["peer_email"], kAnn);
    EXPECT_TRUE(inbox.json.starts_with(R"([{"id":")" + id + R"(","sender_user_id":)"))
        << inbox.json;
    const Result sent = run(ann(), "share_sent");
    ASSERT_TRUE(sent.ok()) << sent.json;
    ASSERT_EQ(sent.value().size(), 1u);
    EXPECT_EQ(sent.value()[0]["id"], id);
    EXPECT_EQ(sent.value()[0]["peer_email"], kBob);
    EXPECT_EQ(run(bob(), "share_sent").value(), Value::array());
    EXPECT_EQ(run(ann(), "share_inbox").value(), Value::array());

    // Opened: the sender's item as the sender stored it.
    const Result opened = open(id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    EXPECT_TRUE(opened.json.starts_with(R"({"item_plaintext":)")) << opened.json;
    const Value view = opened.value();
    const auto item = vault::deserialize(view["item_plaintext"].get<std::string>());
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, ann().state->session()->get_item(*common::Uuid::parse(item_id_)).value());
    EXPECT_EQ(view["sender_email"], kAnn);
    EXPECT_EQ(view["sender_pk_fingerprint_hex"], own_fingerprint(ann()));
    EXPECT_EQ(view["share"], (Value{{"created_at", row["created_at"]},
                                    {"expires_at", nullptr},
                                    {"id", id},
                                    {"item_id", item_id_},
                                    {"permission", "read"},
                                    {"recipient_user_id", row["recipient_user_id"]},
                                    {"sender_user_id", row["sender_user_id"]}}));

    const Result dismissed = run(bob(), "share_dismiss", Value{{"shareId", id}});
    ASSERT_TRUE(dismissed.ok()) << dismissed.json;
    EXPECT_EQ(dismissed.json, "null");
    EXPECT_TRUE(run(bob(), "share_inbox").value()[0]["recipient_dismissed_at"].is_string());

    const Result revoked = run(ann(), "share_revoke", Value{{"shareId", id}});
    ASSERT_TRUE(revoked.ok()) << revoked.json;
    EXPECT_EQ(revoked.json, "null");
    EXPECT_EQ(run(bob(), "share_inbox").value(), Value::array());
    const Result gone = open(id);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.code(), "network_error");
    EXPECT_NE(gone.message().find("404 Not Found"), std::string::npos) << gone.message();
    // A refusal of dismiss or revoke names the request and the status, nothing of the body.
    const Result again = run(ann(), "share_revoke", Value{{"shareId", id}});
    EXPECT_EQ(again.code(), "network_error");
    EXPECT_EQ(again.message(), "Network error: revoke → 404 Not Found");
    const Result late = run(bob(), "share_dismiss", Value{{"shareId", id}});
    EXPECT_EQ(late.code(), "network_error");
    EXPECT_EQ(late.message(), "Network error: dismiss share → 404 Not Found");
}

TEST_F(ShareCommands, PermissionAndExpiryAreSentAsTheUserGaveThem) {
    Value args = create_args(bob_keys(), " view");
    args["expiresAtRfc3339"] = "2031-06-01T20:00:00.5+08:00";
    ASSERT_TRUE(run(ann(), "share_create", args).ok());
    share_to_bob("View");
    share_to_bob("view");
    const Value rows = run(bob(), "share_inbox").value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["permission"], " view");
    EXPECT_EQ(rows[0]["expires_at"], "2031-06-01T12:00:00.500+00:00");
    EXPECT_EQ(rows[1]["permission"], "View");
    EXPECT_EQ(rows[2]["permission"], "read");
    // Each opens: the signature covers the permission and the expiry as sent.
    for (const auto& row : rows)
        EXPECT_TRUE(open(row["id"].get<std::string>()).ok()) << row["permission"];
}

// A service that hands out something other than what the sender signed, or keys other
// than the user's own, is caught before anything is decrypted.
TEST_F(ShareCommands, ATamperingServiceIsCaught) {
    const std::string id = share_to_bob();
    ASSERT_FALSE(id.empty());
    const core::rest::Transport& client = *bob().state->http_client();
    const std::string base = server_->base_url();
    const sp::SharedItemView genuine =
        core::rest::get_shared_item(client, base, token_of(bob()), *common::Uuid::parse(id))
            .value();
    const sp::SharePubkeyInfo ann_keys =
        core::rest::get_recipient_pubkeys(client, base, token_of(bob()), kAnn).value();
    const sp::SharePubkeyInfo bob_published =
        core::rest::get_recipient_pubkeys(client, base, token_of(bob()), kBob).value();

    // Keys of the service's own, and a signature of the genuine payload made with them.
    const auto mallory_ed = crypto::generate_ed25519_keypair().value();
    const auto mallory_x = crypto::generate_x25519_keypair().value();
    const std::vector<std::uint8_t> mallory_ed_pk(mallory_ed.public_key.begin(),
                                                  mallory_ed.public_key.end());
    const std::vector<std::uint8_t> mallory_x_pk(mallory_x.public_key.begin(),
                                                 mallory_x.public_key.end());
    const auto mallory_fp = crypto::pubkey_fingerprint(mallory_ed.public_key, mallory_x.public_key);
    const sp::ShareInfo& s = genuine.share;
    const auto payload =
        crypto::canonical_share_payload(
            s.sender_user_id, s.recipient_user_id, s.item_id,
            std::span<const std::uint8_t, 32>(s.ephemeral_x25519_pk.data(), 32),
            s.enc_item_key_for_recipient, s.permission, std::nullopt, s.created_at.seconds)
            .value();
    const auto mallory_signature = crypto::sign_share(mallory_ed.seed.bytes(), payload);
    const auto keys_of = [&](sp::SharePubkeyInfo info, bool own_fingerprint) {
        info.ed25519_pk = mallory_ed_pk;
        info.x25519_pk = mallory_x_pk;
        if (own_fingerprint) info.fingerprint.assign(mallory_fp.begin(), mallory_fp.end());
        return common::json::write(info);
    };
    const auto answer = [](std::string body) {
        cloud::Injection injection;
        injection.status = 200u;
        injection.body = std::move(body);
        return injection;
    };

    constexpr const char* kFingerprint = "发送方公钥指纹不一致（C5）—— 拒绝解密，可能存在密钥替换";
    constexpr const char* kSignature = "分享签名验证失败（C5）—— 拒绝解密";
    const struct {
        const char* what;
        std::function<void(sp::SharedItemView&)> change;
        std::optional<std::string> sender_keys;  // the lookup of the sender, when swapped
        std::string message;
    } cases[] = {
        {"permission widened", [](auto& v) { v.share.permission = "write"; }, {}, kSignature},
        {"expiry added",
         [](auto& v) {
             v.share.expires_at = common::Timestamp{1, 0};
         },
         {},
         kSignature},
        {"creation moved a second",
         [](auto& v) { v.share.created_at.seconds += 1; },
         {},
         kSignature},
        {"another recipient",
         [&](auto& v) { v.share.recipient_user_id = ann_keys.user_id; },
         {},
         kSignature},
        {"another sender",
         [&](auto& v) { v.share.sender_user_id = bob_published.user_id; },
         {},
         kSignature},
        {"another item id",
         [](auto& v) { v.share.item_id = common::Uuid::new_v4(); },
         {},
         kSignature},
        {"wrapped key changed",
         [](auto& v) { v.share.enc_item_key_for_recipient[0] ^= 1; },
         {},
         kSignature},
        {"ephemeral key changed",
         [](auto& v) { v.share.ephemeral_x25519_pk[5] ^= 1; },
         {},
         kSignature},
        {"signature changed", [](auto& v) { v.share.signature[10] ^= 1; }, {}, kSignature},
        {"signature cut short", [](auto& v) { v.share.signature.pop_back(); }, {}, kSignature},
        {"signature by the service's key, its keys answered",
         [&](auto& v) {
             v.share.signature.assign(mallory_signature.begin(), mallory_signature.end());
         },
         {},
         kSignature},
        {"sender keys swapped", [](auto&) {}, keys_of(ann_keys, false), kFingerprint},
        {"sender keys and recorded fingerprint swapped",
         [&](auto& v) { v.sender_pk_fingerprint.assign(mallory_fp.begin(), mallory_fp.end()); },
         keys_of(ann_keys, true), kSignature},
        {"recorded fingerprint cut short",
         [](auto& v) { v.sender_pk_fingerprint.pop_back(); },
         {},
         kFingerprint},
        {"ephemeral key of 31 bytes",
         [](auto& v) { v.share.ephemeral_x25519_pk.pop_back(); },
         {},
         "ephemeral pk length mismatch"},
        {"short sender key", [](auto&) {},
         [&] {
             auto info = ann_keys;
             info.ed25519_pk.pop_back();
             return common::json::write(info);
         }(),
         "sender pubkey length mismatch"},
        {"item data changed",
         [](auto& v) { v.item.data.back() ^= 1; },
         {},
         "shared item decrypt: "},
    };
    for (const auto& c : cases) {
        sp::SharedItemView view = genuine;
        c.change(view);
        server_->inject(cloud::routes::kSharedItem, answer(common::json::write(view)));
        if (c.sender_keys) server_->inject(cloud::routes::kSharePubkeys, answer(*c.sender_keys));
        const Result refused = open(id);
        server_->clear_injections();
        ASSERT_FALSE(refused.ok()) << c.what;
        EXPECT_EQ(refused.code(), "internal") << c.what;
        EXPECT_TRUE(refused.message().starts_with(c.message))
            << c.what << ": " << refused.message();
        EXPECT_EQ(refused.json.find("correct-h0rse"), std::string::npos) << c.what;
    }
    // Unchanged, the same share opens.
    const Result opened = open(id);
    ASSERT_TRUE(opened.ok()) << opened.json;

    // The recipient's keys swapped when the sender looks them up: with the recipient's
    // fingerprint left beside them the lookup is refused; with the service's own
    // fingerprint the user is shown one that is not the recipient's.
    server_->inject(cloud::routes::kSharePubkeys, answer(keys_of(bob_published, false)));
    const Result mismatched = run(ann(), "share_get_recipient_pubkeys", Value{{"email", kBob}});
    EXPECT_EQ(mismatched.code(), "internal");
    EXPECT_TRUE(mismatched.message().starts_with("recipient pubkey fingerprint mismatch"))
        << mismatched.message();
    server_->inject(cloud::routes::kSharePubkeys, answer(keys_of(bob_published, true)));
    const Result swapped = run(ann(), "share_get_recipient_pubkeys", Value{{"email", kBob}});
    ASSERT_TRUE(swapped.ok()) << swapped.json;
    EXPECT_EQ(swapped.value()["fingerprint_hex"], common::hex_encode(mallory_fp));
    EXPECT_NE(swapped.value()["fingerprint_hex"], own_fingerprint(bob()));
}

TEST_F(ShareCommands, RefusesBadArgumentsBeforeTheNetwork) {
    const Value keys = bob_keys();
    const auto with = [&](const char* key, Value value) {
        Value args = create_args(keys);
        args[key] = std::move(value);
        return args;
    };
    const std::string absent = common::Uuid::new_v4().to_string();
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

}  // namespace
}  // namespace corvane::desktop::account_testing
