// Emergency access between two accounts on the cloud service in-process, through the
// program's own command table: the grantor invites, the grantee accepts and asks for
// access, the waiting period passes on the service's simulated clock and the grantee
// opens the vault read-only; a rejection during the period and a revocation keep it
// shut; a renewal signs over the grant's first creation time. A service that swaps keys
// or changes the signed terms is caught before anything is wrapped or unwrapped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cloud/routes/emergency_access.hpp"
#include "cloud/routes/users.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "core/rest/emergency.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/emergency.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::desktop::account_testing {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
namespace em = commands::emergency;

class EmergencyCommands : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        // The waiting periods pass on the service's clock; the sign-ins must outlive them.
        server_->set_access_token_ttl(std::chrono::hours(24 * 365));
    }

    Client& registered(std::string_view name, std::string_view email) {
        Client& client = new_client(name);
        Value body = Value::object();
        body["email"] = std::string(email);
        body["password"] = "correct horse battery staple";
        const Result result = run(client, "register", body);
        EXPECT_TRUE(result.ok()) << result.json;
        return client;
    }
    static core::session::V1KeyMaterial keys_of(Client& client) {
        return client.state->session()->get_v1_keys().value();
    }
    static std::string token_of(Client& client) {
        return std::string(client.state->sync_manager()->get_config()->access_token.view());
    }
    static common::Uuid user_id_of(Client& client) {
        return commands::parse_jwt_sub_uuid(token_of(client)).value();
    }
    static std::string fingerprint_hex(Client& client) {
        const auto keys = keys_of(client);
        return common::hex_encode(
            crypto::pubkey_fingerprint(keys.share_ed25519_pk, keys.share_x25519_pk));
    }
    static Value args(std::initializer_list<std::pair<const char*, Value>> members) {
        Value out = Value::object();
        for (const auto& [key, value] : members) out[key] = value;
        return out;
    }

    Result invite(Client& grantor, Client& grantee, std::string_view email, int wait_hours = 24) {
        return run(grantor, "emergency_invite",
                   args({{"granteeEmail", std::string(email)},
                         {"waitHours", wait_hours},
                         {"permission", "view"},
                         {"expectedFingerprintHex", fingerprint_hex(grantee)}}));
    }
    Value only_grant(Client& client, const char* command) {
        const Result listed = run(client, command);
        EXPECT_TRUE(listed.ok()) << listed.json;
        const Value list = listed.value();
        EXPECT_EQ(list.size(), 1U) << listed.json;
        return list.size() == 1 ? list[0] : Value();
    }
    Result on_id(Client& client, const char* command, const char* key, const Value& id) {
        return run(client, command, args({{key, id}}));
    }
    // ann and bob, with two of ann's items and one deleted item on the service.
    void two_accounts() {
        ann_ = &registered("ann", "ann@example.com");
        bob_ = &registered("bob", "bob@example.com");
        for (const char* title : {"Bank", "Mail", "Old"})
            ASSERT_TRUE(ann_->state->session()->save_item(core::testing::login(title)));
        ASSERT_TRUE(run(*ann_, "sync_now").ok());
        for (const auto& item : ann_->state->session()->list_items()) {
            if (item.name.view() != "Old") continue;
            ASSERT_TRUE(run(*ann_, "delete_item", args({{"id", item.id.to_string()}})).ok());
        }
        ASSERT_TRUE(run(*ann_, "sync_now").ok());
    }
    // ann names bob, bob accepts and asks; the id of bob's access request.
    std::string requested(int wait_hours = 24) {
        const Result invited = invite(*ann_, *bob_, "bob@example.com", wait_hours);
        EXPECT_TRUE(invited.ok()) << invited.json;
        const Value grant = only_grant(*bob_, "emergency_list_incoming");
        EXPECT_TRUE(on_id(*bob_, "emergency_accept", "contactId", grant["id"]).ok());
        const Result asked = on_id(*bob_, "emergency_request_access", "contactId", grant["id"]);
        EXPECT_TRUE(asked.ok()) << asked.json;
        return asked.ok() ? asked.value()["id"].get<std::string>() : std::string();
    }
    // The vault as the service hands it to bob now.
    sync_protocol::EmergencyVaultResponse real_vault(const std::string& request_id) {
        auto config = bob_->state->sync_manager()->get_config().value();
        return core::rest::get_emergency_vault(*bob_->state->http_client(), config.server_url,
                                               config.access_token.view(),
                                               common::Uuid::parse(request_id).value())
            .value();
    }

    Client* ann_ = nullptr;
    Client* bob_ = nullptr;
};

TEST_F(EmergencyCommands, TheGranteeOpensTheVaultReadOnlyOnceTheWaitingPeriodHasPassed) {
    two_accounts();
    const Result invited = invite(*ann_, *bob_, "bob@example.com");
    ASSERT_TRUE(invited.ok()) << invited.json;
    EXPECT_EQ(invited.json,
              R"({"grantee_user_id":")" + user_id_of(*bob_).to_string() +
                  R"(","grantee_email":"bob@example.com","grantee_fingerprint_hex":")" +
                  fingerprint_hex(*bob_) + R"("})");

    const Result listed = run(*bob_, "emergency_list_incoming");
    ASSERT_TRUE(listed.ok()) << listed.json;
    const Value grant = listed.value()[0];
    // All fourteen keys in their order, absent values as null, times with "+00:00".
    const std::string expected_prefix =
        R"([{"id":")" + grant["id"].get<std::string>() + R"(","grantor_user_id":")" +
        user_id_of(*ann_).to_string() +
        R"(","grantor_email":"ann@example.com","grantee_user_id":")" +
        user_id_of(*bob_).to_string() +
        R"(","grantee_email":"bob@example.com","status":"invited","wait_hours":24,"permission":"view","created_at":")";
    EXPECT_TRUE(listed.json.starts_with(expected_prefix)) << listed.json;
    EXPECT_TRUE(listed.json.ends_with(
        R"(+00:00","accepted_at":null,"is_stale":false,"active_request_id":null,"active_request_status":null,"active_request_auto_approve_at":null}])"))
        << listed.json;
    EXPECT_EQ(only_grant(*ann_, "emergency_list_outgoing")["id"], grant["id"]);

    ASSERT_TRUE(on_id(*bob_, "emergency_accept", "contactId", grant["id"]).ok());
    const Result asked = on_id(*bob_, "emergency_request_access", "contactId", grant["id"]);
    ASSERT_TRUE(asked.ok()) << asked.json;
    const Value request = asked.value();
    EXPECT_EQ(request["status"], "pending");
    const Value request_id = request["id"];

    // Not a second early.
    server_->advance_time(24h - 1s);
    const Result early = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.code(), "network_error");
    EXPECT_NE(early.message().find("403"), std::string::npos) << early.message();
    EXPECT_EQ(only_grant(*ann_, "emergency_list_outgoing")["active_request_auto_approve_at"],
              common::format_rfc3339_offset(
                  common::parse_rfc3339(request["auto_approve_at"].get<std::string>()).value()));

    server_->advance_time(1s);
    const Result opened = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    const Value vault = opened.value();
    EXPECT_EQ(vault["total"], 3);
    EXPECT_EQ(vault["skipped"], 0);
    EXPECT_EQ(vault["signature_verified"], true);
    EXPECT_EQ(vault["grantor_user_id"], user_id_of(*ann_).to_string());
    EXPECT_EQ(vault["grantor_ed25519_pk_b64"],
              common::base64_encode(keys_of(*ann_).share_ed25519_pk));
    std::vector<std::string> titles;
    for (const Value& item : vault["items"]) titles.push_back(item["name"].get<std::string>());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Bank", "Mail"}));

    const Result fetched = on_id(*bob_, "emergency_get_vault", "requestId", request_id);
    ASSERT_TRUE(fetched.ok()) << fetched.json;
    const Value raw = fetched.value();
    EXPECT_EQ(raw["items"].size(), 3U);
    EXPECT_EQ(raw["grantor_signature_b64"], vault["signature_b64"]);
    EXPECT_EQ(raw["ephemeral_x25519_pk_b64"], vault["ephemeral_x25519_pk_b64"]);
    // Nothing of the grantor's vault was written on the grantee's device.
    EXPECT_EQ(bob_->state->session()->list_items().size(), 0U);
}

TEST_F(EmergencyCommands, ARejectionDuringThePeriodAndARevocationKeepTheVaultShut) {
    two_accounts();
    const std::string first = requested(48);
    const Value outgoing = only_grant(*ann_, "emergency_list_outgoing");
    EXPECT_EQ(outgoing["active_request_id"], first);
    EXPECT_EQ(outgoing["active_request_status"], "pending");
    server_->advance_time(47h);
    ASSERT_TRUE(on_id(*ann_, "emergency_reject", "requestId", first).ok());
    server_->advance_time(2h);
    const Result shut = on_id(*bob_, "emergency_unlock_vault", "requestId", first);
    ASSERT_FALSE(shut.ok());
    EXPECT_NE(shut.message().find("403"), std::string::npos) << shut.message();
    // Too late once the period is over: the grantor approves a new request early, and
    // a rejection of an approved request fails.
    const Value grant = only_grant(*bob_, "emergency_list_incoming");
    const Result again = on_id(*bob_, "emergency_request_access", "contactId", grant["id"]);
    ASSERT_TRUE(again.ok()) << again.json;
    const Value second = again.value()["id"];
    ASSERT_TRUE(on_id(*ann_, "emergency_approve", "requestId", second).ok());
    EXPECT_TRUE(on_id(*bob_, "emergency_unlock_vault", "requestId", second).ok());
    EXPECT_FALSE(on_id(*ann_, "emergency_reject", "requestId", second).ok());

    ASSERT_TRUE(on_id(*ann_, "emergency_revoke", "contactId", grant["id"]).ok());
    EXPECT_EQ(only_grant(*bob_, "emergency_list_incoming")["status"], "revoked");
    const Result revoked = on_id(*bob_, "emergency_unlock_vault", "requestId", second);
    ASSERT_FALSE(revoked.ok());
    EXPECT_NE(revoked.message().find("404"), std::string::npos) << revoked.message();
    const Result twice = on_id(*ann_, "emergency_revoke", "contactId", grant["id"]);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.code(), "network_error");
    EXPECT_EQ(twice.message(), "Network error: revoke \u2192 404 Not Found");
}

TEST_F(EmergencyCommands, ARenewalSignsOverTheGrantsFirstCreationTime) {
    two_accounts();
    const std::string request_id = requested(0);
    ASSERT_TRUE(on_id(*bob_, "emergency_unlock_vault", "requestId", request_id).ok());
    // The grantor's key generation moved on: the service marks the grant stale.
    ASSERT_TRUE(server_->bump_key_generation("ann@example.com"));
    const Value stale = only_grant(*ann_, "emergency_list_outgoing");
    ASSERT_EQ(stale["is_stale"], true);
    const Result shut = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_FALSE(shut.ok());
    EXPECT_NE(shut.message().find("409"), std::string::npos) << shut.message();
    server_->advance_time(3h);

    const auto rotate = [&](const Value& grantee_user_id, int wait_hours) {
        return run(*ann_, "emergency_rotate",
                   args({{"contactId", stale["id"]},
                         {"granteeEmail", "bob@example.com"},
                         {"granteeUserId", grantee_user_id},
                         {"waitHours", wait_hours},
                         {"permission", "view"},
                         {"createdAtRfc3339", stale["created_at"]},
                         {"expectedFingerprintHex", fingerprint_hex(*bob_)}}));
    };
    const Result other = rotate(user_id_of(*ann_).to_string(), 0);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.message(), "emergency contact identity changed; revoke it instead of rotating");
    const Result renewed = rotate(user_id_of(*bob_).to_string(), 0);
    ASSERT_TRUE(renewed.ok()) << renewed.json;
    EXPECT_EQ(renewed.json, "null");
    EXPECT_EQ(only_grant(*ann_, "emergency_list_outgoing")["is_stale"], false);
    // The approved request holds; the new wrap opens under the first creation time.
    const Result opened = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    EXPECT_EQ(opened.value()["total"], 3);
}

TEST_F(EmergencyCommands, AServiceThatSwapsTheGranteesKeysGetsNothingWrapped) {
    two_accounts();
    Client& eve = registered("eve", "eve@example.com");
    const auto bob = keys_of(*bob_);
    const auto evil = keys_of(eve);
    const auto answer = [&](const crypto::PublicKey& ed, const crypto::PublicKey& x,
                            const crypto::Fingerprint& fingerprint) {
        return common::json::write(sync_protocol::SharePubkeyInfo{
            .user_id = user_id_of(*bob_),
            .email = "bob@example.com",
            .x25519_pk = {x.begin(), x.end()},
            .ed25519_pk = {ed.begin(), ed.end()},
            .fingerprint = {fingerprint.begin(), fingerprint.end()}});
    };
    struct Case {
        const char* what;
        std::string body;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"an X25519 key of another user beside the grantee's fingerprint",
         answer(bob.share_ed25519_pk, evil.share_x25519_pk,
                crypto::pubkey_fingerprint(bob.share_ed25519_pk, bob.share_x25519_pk)),
         "internal", "grantee fingerprint mismatch \u2014 possible server tampering"},
        {"another user's keys with their own fingerprint",
         answer(evil.share_ed25519_pk, evil.share_x25519_pk,
                crypto::pubkey_fingerprint(evil.share_ed25519_pk, evil.share_x25519_pk)),
         "invalid_input", "grantee fingerprint changed; verify it again before inviting"},
    };
    for (const Case& c : cases) {
        cloud::Injection injection;
        injection.status = 200;
        injection.body = c.body;
        server_->inject(cloud::routes::kSharePubkeys, injection);
        const Result result = invite(*ann_, *bob_, "bob@example.com");
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.code(), c.code) << c.what;
        EXPECT_EQ(result.message(), c.message) << c.what;
    }
    // The vault key never left: no invitation reached the service.
    EXPECT_EQ(server_->count(cloud::routes::kInviteEmergencyContact), 0U);
}

TEST_F(EmergencyCommands, AServiceThatChangesTheSignedGrantIsRefusedBeforeUnwrapping) {
    two_accounts();
    const std::string request_id = requested(168);
    ASSERT_TRUE(on_id(*ann_, "emergency_approve", "requestId", request_id).ok());
    const auto real = real_vault(request_id);
    const auto other = keys_of(*bob_);
    using Change = std::function<void(sync_protocol::EmergencyVaultResponse&)>;
    struct Case {
        const char* what;
        Change change;
        std::string message;
    };
    const std::string refused =
        "emergency invite signature verification failed \u2014 refusing to unwrap vault_key";
    const Case cases[] = {
        {"a shorter wait", [](auto& v) { v.wait_hours = 0; }, refused},
        {"another permission", [](auto& v) { v.permission = "edit"; }, refused},
        {"a later creation time", [](auto& v) { v.created_at->seconds += 1; }, refused},
        {"another grantor", [](auto& v) { v.grantor_user_id = common::Uuid::new_v4(); }, refused},
        {"another wrapped key", [](auto& v) { v.enc_vault_key_for_grantee.back() ^= 1; }, refused},
        {"another ephemeral key",
         [&](auto& v) {
             v.ephemeral_x25519_pk.emplace(other.share_x25519_pk.begin(),
                                           other.share_x25519_pk.end());
         },
         refused},
        {"another signing key",
         [&](auto& v) {
             v.grantor_ed25519_pk.emplace(other.share_ed25519_pk.begin(),
                                          other.share_ed25519_pk.end());
         },
         refused},
        {"no ephemeral key", [](auto& v) { v.ephemeral_x25519_pk.reset(); },
         "grantor missing ephemeral_x25519_pk"},
        {"an ephemeral key of 31 bytes", [](auto& v) { v.ephemeral_x25519_pk->pop_back(); },
         "grantor ephemeral_pk length mismatch"},
        {"no signing key", [](auto& v) { v.grantor_ed25519_pk.reset(); },
         "grantor signing key missing or invalid"},
        {"no wait", [](auto& v) { v.wait_hours.reset(); },
         "emergency signature wait_hours missing"},
        {"no permission", [](auto& v) { v.permission.reset(); },
         "emergency signature permission missing"},
        {"no creation time", [](auto& v) { v.created_at.reset(); },
         "emergency signature created_at missing"},
    };
    for (const Case& c : cases) {
        auto tampered = real;
        c.change(tampered);
        cloud::Injection injection;
        injection.status = 200;
        injection.body = common::json::write(tampered);
        server_->inject(cloud::routes::kEmergencyVault, injection);
        const Result result = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.code(), "internal") << c.what;
        EXPECT_EQ(result.message(), c.message) << c.what;
    }
    // The untouched grant still opens.
    EXPECT_TRUE(on_id(*bob_, "emergency_unlock_vault", "requestId", request_id).ok());
}

TEST_F(EmergencyCommands, ItemsThatDoNotOpenAreCountedAndTheRestIsAnswered) {
    two_accounts();
    const std::string request_id = requested(0);
    auto vault = real_vault(request_id);
    ASSERT_EQ(vault.items.size(), 3U);
    vault.items.reserve(5);  // the pointers below stay valid through the two additions
    sync_protocol::EncryptedItem* live[2] = {};
    std::size_t n = 0;
    for (auto& item : vault.items)
        if (!item.deleted && n < 2) live[n++] = &item;
    ASSERT_EQ(n, 2U);
    // One without an item key, one whose data does not open, one sealed item whose
    // plaintext is not JSON, and one whose item key does not open.
    live[0]->enc_item_key.reset();
    live[1]->data.back() ^= 1;
    const crypto::VaultKey& vault_key = keys_of(*ann_).vault_key;
    const auto item_key = crypto::ItemKey::generate().value();
    const std::string not_json = "not json";
    sync_protocol::EncryptedItem odd = *live[1];
    odd.id = common::Uuid::new_v4();
    odd.enc_item_key = item_key.wrap(vault_key).value();
    odd.data = item_key
                   .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(not_json.data()),
                                      not_json.size()))
                   .value();
    vault.items.push_back(odd);
    sync_protocol::EncryptedItem locked = *live[1];
    locked.id = common::Uuid::new_v4();
    locked.enc_item_key->back() ^= 1;
    vault.items.push_back(locked);
    cloud::Injection injection;
    injection.status = 200;
    injection.body = common::json::write(vault);
    server_->inject(cloud::routes::kEmergencyVault, injection);

    common::LogCapture log;
    const Result opened = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    EXPECT_EQ(opened.value()["total"], 5);
    EXPECT_EQ(opened.value()["skipped"], 4);
    EXPECT_EQ(opened.value()["items"].size(), 0U);
    EXPECT_TRUE(log.contains_substring("emergency unlock: decrypt item failed for " +
                                       live[1]->id.to_string()));
    EXPECT_TRUE(log.contains_substring("emergency unlock: unwrap item_key failed for " +
                                       locked.id.to_string()));
    EXPECT_FALSE(log.contains_substring(live[0]->id.to_string()));
    EXPECT_FALSE(log.contains_substring(odd.id.to_string()));
}

TEST_F(EmergencyCommands, ArgumentsAreCheckedInTheirOrderBeforeTheNetwork) {
    Client& fresh = new_client("fresh");
    const std::string fingerprint(64, 'a');
    struct Case {
        const char* what;
        const char* command;
        Value body;
        std::string code;
        std::string message;
    };
    const auto rotate = [&](int wait, const char* permission, const char* id, const char* at) {
        return args({{"contactId", id},
                     {"granteeEmail", "bob@example.com"},
                     {"waitHours", wait},
                     {"permission", permission},
                     {"createdAtRfc3339", at},
                     {"expectedFingerprintHex", fingerprint}});
    };
    const char* id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const char* at = "2026-12-16T10:00:00.750Z";
    const Case cases[] = {
        {"a wait not offered", "emergency_rotate", rotate(12, "view", id, at), "invalid_input",
         "unsupported emergency wait period"},
        {"a permission in another case", "emergency_rotate", rotate(0, "View", id, at),
         "invalid_input", "only view emergency access can be rotated"},
        {"another permission", "emergency_rotate", rotate(168, "read", id, at), "invalid_input",
         "only view emergency access can be rotated"},
        {"a bad id", "emergency_rotate", rotate(24, "view", "x", at), "invalid_input",
         "Invalid UUID: "},
        {"a bad time", "emergency_rotate", rotate(24, "view", id, "noon"), "invalid_input",
         "created_at_rfc3339: "},
        {"no sign-in", "emergency_rotate", rotate(24, "view", id, at), "internal",
         "Cloud sync not configured"},
        {"an invite's wait not offered", "emergency_invite",
         args({{"granteeEmail", "bob@example.com"},
               {"waitHours", -1},
               {"permission", "view"},
               {"expectedFingerprintHex", fingerprint}}),
         "invalid_input", "unsupported emergency wait period"},
        {"an invite's other permission", "emergency_invite",
         args({{"granteeEmail", "bob@example.com"},
               {"waitHours", 24},
               {"permission", "edit"},
               {"expectedFingerprintHex", fingerprint}}),
         "invalid_input", "only view emergency access can be granted"},
        {"no sign-in before a bad id", "emergency_accept", args({{"contactId", "x"}}), "internal",
         "Cloud sync not configured"},
        {"no sign-in to unlock", "emergency_unlock_vault", args({{"requestId", id}}), "internal",
         "Cloud sync not configured"},
    };
    for (const Case& c : cases) {
        const Result result = run(fresh, c.command, c.body);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.code(), c.code) << c.what;
        EXPECT_TRUE(result.message().starts_with(c.message)) << c.what << ": " << result.message();
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EmergencyCommands, ARawInvitationIsRelayedAsItsCallerBuiltIt) {
    Client& ann = registered("ann", "ann@example.com");
    registered("bob", "bob@example.com");
    const std::string key = common::base64_encode(std::vector<std::uint8_t>(72, 3));
    const std::string signature = common::base64_encode(std::vector<std::uint8_t>(64, 4));
    const std::string ephemeral = common::base64_encode(std::vector<std::uint8_t>(32, 5));
    const auto raw = [&](Value members) {
        Value a = args({{"grantee_email", "bob@example.com"},
                        {"wait_hours", 72},
                        {"permission", "view"},
                        {"enc_vault_key_b64", key},
                        {"grantor_signature_b64", signature}});
        for (const auto& [k, v] : members.items()) a[k] = v;
        return run(ann, "emergency_invite_raw", args({{"args", a}}));
    };
    const Result unpadded = raw(args({{"enc_vault_key_b64", key.substr(0, key.size() - 1)}}));
    ASSERT_FALSE(unpadded.ok());
    EXPECT_EQ(unpadded.code(), "invalid_input");
    EXPECT_TRUE(unpadded.message().starts_with("enc_vault_key_b64: base64 decode failed: "))
        << unpadded.message();
    const Result bad_key = raw(args({{"ephemeral_x25519_pk_b64", "!!!!"}}));
    EXPECT_TRUE(bad_key.message().starts_with("ephemeral_x25519_pk_b64: base64 decode failed: "))
        << bad_key.message();
    const Result bad_time = raw(args({{"created_at_rfc3339", "soon"}}));
    EXPECT_TRUE(bad_time.message().starts_with("created_at_rfc3339: ")) << bad_time.message();
    EXPECT_EQ(server_->count(cloud::routes::kInviteEmergencyContact), 0U);

    const Result sent = raw(args({{"ephemeral_x25519_pk_b64", ephemeral},
                                  {"created_at_rfc3339", "2026-12-16T18:00:00.5+08:00"}}));
    ASSERT_TRUE(sent.ok()) << sent.json;
    EXPECT_EQ(sent.json, "null");
    const Value grant = only_grant(ann, "emergency_list_outgoing");
    EXPECT_EQ(grant["created_at"], "2026-12-16T10:00:00.500+00:00");
    EXPECT_EQ(grant["wait_hours"], 72);
    for (const auto& request : server_->requests()) {
        if (request.route != cloud::routes::kInviteEmergencyContact) continue;
        EXPECT_NE(request.body.find(R"("ephemeral_x25519_pk":[5,5,)"), std::string::npos)
            << request.body;
    }
}

TEST(EmergencyFingerprint, TheVerifiedTextMatchesOnlyTheFingerprintItself) {
    crypto::Fingerprint fingerprint{};
    for (std::size_t i = 0; i < fingerprint.size(); ++i)
        fingerprint[i] = static_cast<std::uint8_t>(0xa0 + i);
    const std::string hex = common::hex_encode(fingerprint);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {hex, true},
        {upper, true},
        {hex + "\n", true},
        {"\t " + hex + "\xE3\x80\x80", true},  // ideographic space is white space too
        {hex.substr(0, 32) + " " + hex.substr(32), false},
        {hex.substr(0, 63), false},
        {hex.substr(0, 2) + ":" + hex.substr(2), false},
        {"", false},
        {std::string(64, '0'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(em::fingerprint_matches(c.text, fingerprint), c.matches) << c.text;
}

}  // namespace
}  // namespace corvane::desktop::account_testing
