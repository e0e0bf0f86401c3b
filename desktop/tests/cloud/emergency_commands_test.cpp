// The emergency-access commands between two accounts on the cloud service in-process,
// through the program's own command table: each command's answer in the interface's
// shape, the arguments checked in their order before the network, and an invitation
// relayed as its caller built it. The protocol itself is tested in core/emergency/tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cloud/routes/emergency_access.hpp"
#include "common/encoding.hpp"
#include "core/session/session_handle.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/share.hpp"
#include "desktop/testing/account_fixture.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace emergency_commands_test {

using common::json::Value;

// Every client here talks to the one in-process service, and each step goes through run(), as the
// interface would call it. The helpers take the expected values from the clients' own sessions and
// tokens rather than from the answer under test, so a wrong id or fingerprint in an answer can't
// confirm itself.
class EmergencyCommands : public CloudClientTest {
protected:
    // The base set-up has to come first, since server_ is used straight after it.
    void SetUp() override {
        CloudClientTest::SetUp();
        // The waiting periods pass on the service's clock; the sign-ins must outlive them.
        server_->set_access_token_ttl(std::chrono::hours(24 * 365));
    }

    // EXPECT_ is used because a fatal ASSERT_ can't stand in a function that returns a value. A
    // failed registration is recorded, and the client is still returned.
    Client& registered(std::string_view name, std::string_view email) {
        Client& client = new_client(name);
        Value body = Value::object();
        body["email"] = std::string(email);
        body["password"] = "correct horse battery staple";
        const Result result = run(client, "register", body);
        EXPECT_TRUE(result.ok()) << result.json;
        return client;
    }
    // Call this only after registered(): value() expects the session to hold its keys.
    static core::session::V1KeyMaterial keys_of(Client& client) {
        return client.state->session()->get_v1_keys().value();
    }
    // The view is copied into a string of its own, so the token doesn't depend on how long the
    // configuration it was read from lives.
    static std::string token_of(Client& client) {
        return std::string(client.state->sync_manager()->get_config()->access_token.view());
    }
    // The id comes from the subject of the access token, so it costs no request and doesn't rest
    // on any emergency command.
    static common::Uuid user_id_of(Client& client) {
        return core::sharing::parse_jwt_sub_uuid(token_of(client)).value();
    }
    // The Ed25519 key goes in first and the X25519 key second. The same hex text serves as the
    // argument of an invitation and as the expected value in its answer.
    static std::string fingerprint_hex(Client& client) {
        const auto keys = keys_of(client);
        return common::hex_encode(
            crypto::pubkey_fingerprint(keys.share_ed25519_pk, keys.share_x25519_pk));
    }
    // A key given twice keeps its last value, since each member is assigned in turn.
    static Value args(std::initializer_list<std::pair<const char*, Value>> members) {
        Value out = Value::object();
        for (const auto& [key, value] : members) out[key] = value;
        return out;
    }

    // The fingerprint is worked out from the grantee's own keys, so it matches by construction and
    // the grantee must be registered before this is called.
    Result invite(Client& grantor, Client& grantee, std::string_view email, int wait_hours = 24) {
        return run(grantor, "emergency_invite",
                   args({{"granteeEmail", std::string(email)},
                         {"waitHours", wait_hours},
                         {"permission", "view"},
                         {"expectedFingerprintHex", fingerprint_hex(grantee)}}));
    }
    // With any count but one the result is a null value instead of an index past the end, so the
    // caller's comparison fails and the test goes on.
    Value only_grant(Client& client, const char* command) {
        const Result listed = run(client, command);
        EXPECT_TRUE(listed.ok()) << listed.json;
        const Value list = listed.value();
        EXPECT_EQ(list.size(), 1U) << listed.json;
        return list.size() == 1 ? list[0] : Value();
    }
    // The key is a parameter because some commands take a contactId and others a requestId. The id
    // stays a JSON value, passed on just as an earlier answer gave it.
    Result on_id(Client& client, const char* command, const char* key, const Value& id) {
        return run(client, command, args({{key, id}}));
    }
    // ann and bob, with two of ann's items and one deleted item on the service.
    void two_accounts() {
        // The ASSERT_ checks below end only this helper on failure, not the test that called it.
        ann_ = &registered("ann", "ann@example.com");
        bob_ = &registered("bob", "bob@example.com");
        for (const char* title : {"Bank", "Mail", "Old"})
            ASSERT_TRUE(ann_->state->session()->save_item(core::testing::login(title)));
        // This sync comes before the deletion so that the service gets "Old" as an item first. The
        // second sync then sends its deletion, and the total of 3 checked after the unlock depends
        // on both.
        ASSERT_TRUE(run(*ann_, "sync_now").ok());
        // The saved items weren't kept, so the id that delete_item needs is looked up by name.
        for (const auto& item : ann_->state->session()->list_items()) {
            if (item.name.view() != "Old") continue;
            ASSERT_TRUE(run(*ann_, "delete_item", args({{"id", item.id.to_string()}})).ok());
        }
        ASSERT_TRUE(run(*ann_, "sync_now").ok());
    }
    // Both stay null until two_accounts() has run; a test that registers its own clients must not
    // use them.
    Client* ann_ = nullptr;
    Client* bob_ = nullptr;
};

// One grant is followed from invitation to revocation, and each step uses the id the step before
// it gave. The steps can't be reordered: the request needs an accepted grant, and the vault an
// approved request.
TEST_F(EmergencyCommands, EachCommandAnswersInTheInterfacesShape) {
    two_accounts();
    const Result invited = invite(*ann_, *bob_, "bob@example.com");
    ASSERT_TRUE(invited.ok()) << invited.json;
    // Comparing the whole text also pins the order of the members and the lack of further ones,
    // which comparing parsed values one by one would miss.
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
    // The prefix stops at the opening quote of created_at and the suffix starts at its "+00:00",
    // so only the date and time between them are left open.
    EXPECT_TRUE(listed.json.starts_with(expected_prefix)) << listed.json;
    EXPECT_TRUE(listed.json.ends_with(
        R"(+00:00","accepted_at":null,"is_stale":false,"active_request_id":null,"active_request_status":null,"active_request_auto_approve_at":null}])"))
        << listed.json;
    // The grantor's list must show the same grant under the same id as the grantee's.
    EXPECT_EQ(only_grant(*ann_, "emergency_list_outgoing")["id"], grant["id"]);

    ASSERT_TRUE(on_id(*bob_, "emergency_accept", "contactId", grant["id"]).ok());
    const Result asked = on_id(*bob_, "emergency_request_access", "contactId", grant["id"]);
    ASSERT_TRUE(asked.ok()) << asked.json;
    const Value request = asked.value();
    EXPECT_EQ(request["status"], "pending");
    // From here on the request's id is used, not the contact's.
    const Value request_id = request["id"];

    // The request's time is parsed and written again in the offset form, so the two answers are
    // compared as the same instant however the request spelled it.
    EXPECT_EQ(only_grant(*ann_, "emergency_list_outgoing")["active_request_auto_approve_at"],
              common::format_rfc3339_offset(
                  common::parse_rfc3339(request["auto_approve_at"].get<std::string>()).value()));
    // The grantor's approval opens the request at once, so the 24 hours of waiting needn't pass on
    // the service's clock.
    const Result approved = on_id(*ann_, "emergency_approve", "requestId", request_id);
    ASSERT_TRUE(approved.ok()) << approved.json;
    EXPECT_EQ(approved.json, "null");

    const Result opened = on_id(*bob_, "emergency_unlock_vault", "requestId", request_id);
    ASSERT_TRUE(opened.ok()) << opened.json;
    const Value vault = opened.value();
    // The total counts what the service holds, the deleted item included: Bank, Mail and Old make
    // 3. Only Bank and Mail appear among the items, and Old isn't counted as skipped either.
    EXPECT_EQ(vault["total"], 3);
    EXPECT_EQ(vault["skipped"], 0);
    EXPECT_EQ(vault["signature_verified"], true);
    EXPECT_EQ(vault["grantor_user_id"], user_id_of(*ann_).to_string());
    // A verified signature alone wouldn't tell whose key it was checked with, so the key is
    // compared with ann's own.
    EXPECT_EQ(vault["grantor_ed25519_pk_b64"],
              common::base64_encode(keys_of(*ann_).share_ed25519_pk));
    std::vector<std::string> titles;
    for (const Value& item : vault["items"]) titles.push_back(item["name"].get<std::string>());
    // Sorting keeps the order in which the items arrive out of the comparison.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Bank", "Mail"}));

    // The same approved request can be read again after the unlock. This answer keeps all three
    // items, the deleted one too, and must carry the same signature and ephemeral key.
    const Result fetched = on_id(*bob_, "emergency_get_vault", "requestId", request_id);
    ASSERT_TRUE(fetched.ok()) << fetched.json;
    const Value raw = fetched.value();
    EXPECT_EQ(raw["items"].size(), 3U);
    EXPECT_EQ(raw["grantor_signature_b64"], vault["signature_b64"]);
    EXPECT_EQ(raw["ephemeral_x25519_pk_b64"], vault["ephemeral_x25519_pk_b64"]);
    // Nothing of the grantor's vault was written on the grantee's device.
    EXPECT_EQ(bob_->state->session()->list_items().size(), 0U);

    // A refusal of the protocol in its own words reaches the interface with its code.
    EXPECT_FALSE(on_id(*ann_, "emergency_reject", "requestId", request_id).ok());
    const Value incoming = only_grant(*bob_, "emergency_list_incoming");
    // Only granteeUserId is wrong: it names ann, while the email and the fingerprint are bob's.
    const Result other = run(*ann_, "emergency_rotate",
                             args({{"contactId", incoming["id"]},
                                   {"granteeEmail", "bob@example.com"},
                                   {"granteeUserId", user_id_of(*ann_).to_string()},
                                   {"waitHours", 24},
                                   {"permission", "view"},
                                   {"createdAtRfc3339", incoming["created_at"]},
                                   {"expectedFingerprintHex", fingerprint_hex(*bob_)}}));
    EXPECT_EQ(other.code(), "invalid_input");
    EXPECT_EQ(other.message(), "emergency contact identity changed; revoke it instead of rotating");
    // The refused rotation left the grant in place, so there is still one to revoke.
    const Result revoked = on_id(*ann_, "emergency_revoke", "contactId", incoming["id"]);
    ASSERT_TRUE(revoked.ok()) << revoked.json;
    EXPECT_EQ(revoked.json, "null");
    // Revoking isn't repeatable: the service no longer finds the grant, and its 404 comes back as
    // a network error that names the step.
    const Result twice = on_id(*ann_, "emergency_revoke", "contactId", incoming["id"]);
    EXPECT_EQ(twice.code(), "network_error");
    EXPECT_EQ(twice.message(), "Network error: revoke \u2192 404 Not Found");
}

TEST_F(EmergencyCommands, ArgumentsAreCheckedInTheirOrderBeforeTheNetwork) {
    // This client never registers, so "Cloud sync not configured" is the answer of a command that
    // got as far as needing the sign-in.
    Client& fresh = new_client("fresh");
    const std::string fingerprint(64, 'a');
    struct Case {
        const char* what;
        const char* command;
        Value body;
        std::string code;
        std::string message;
    };
    // There is no granteeUserId here, and the case with good arguments still gets as far as the
    // sign-in check without it.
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
    // Waits of 0, 24 and 168 stand where something else is at fault, while 12 and -1 are
    // themselves refused. For rotate and invite a bad argument is reported ahead of the missing
    // sign-in. For accept it is the other way round: the id "x" is never reported.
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
        // Only the start is compared, because the parsers add their own detail after texts such as
        // "Invalid UUID: ".
        EXPECT_TRUE(result.message().starts_with(c.message)) << c.what << ": " << result.message();
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EmergencyCommands, ARawInvitationIsRelayedAsItsCallerBuiltIt) {
    Client& ann = registered("ann", "ann@example.com");
    registered("bob", "bob@example.com");
    // Each field is filled with a byte value of its own, 3, 4 or 5, so it can be recognised in the
    // request.
    const std::string key = common::base64_encode(std::vector<std::uint8_t>(72, 3));
    const std::string signature = common::base64_encode(std::vector<std::uint8_t>(64, 4));
    const std::string ephemeral = common::base64_encode(std::vector<std::uint8_t>(32, 5));
    // The base body leaves out the ephemeral key and the time. Members passed in are added to it
    // or replace its own, so each call states only what differs.
    const auto raw = [&](Value members) {
        Value a = args({{"grantee_email", "bob@example.com"},
                        {"wait_hours", 72},
                        {"permission", "view"},
                        {"enc_vault_key_b64", key},
                        {"grantor_signature_b64", signature}});
        for (const auto& [k, v] : members.items()) a[k] = v;
        return run(ann, "emergency_invite_raw", args({{"args", a}}));
    };
    // 72 bytes encode to 96 characters with no "=" at the end. Cutting one leaves 95, which is not
    // a multiple of four, so decoding fails.
    const Result unpadded = raw(args({{"enc_vault_key_b64", key.substr(0, key.size() - 1)}}));
    ASSERT_FALSE(unpadded.ok());
    EXPECT_EQ(unpadded.code(), "invalid_input");
    EXPECT_TRUE(unpadded.message().starts_with("enc_vault_key_b64: base64 decode failed: "))
        << unpadded.message();
    // Four characters are a valid length, so it is the alphabet that fails here.
    const Result bad_key = raw(args({{"ephemeral_x25519_pk_b64", "!!!!"}}));
    EXPECT_TRUE(bad_key.message().starts_with("ephemeral_x25519_pk_b64: base64 decode failed: "))
        << bad_key.message();
    const Result bad_time = raw(args({{"created_at_rfc3339", "soon"}}));
    EXPECT_TRUE(bad_time.message().starts_with("created_at_rfc3339: ")) << bad_time.message();
    // The count is for this route alone, since the registrations have already sent requests.
    EXPECT_EQ(server_->count(cloud::routes::kInviteEmergencyContact), 0U);

    const Result sent = raw(args({{"ephemeral_x25519_pk_b64", ephemeral},
                                  {"created_at_rfc3339", "2026-12-16T18:00:00.5+08:00"}}));
    ASSERT_TRUE(sent.ok()) << sent.json;
    EXPECT_EQ(sent.json, "null");
    const Value grant = only_grant(ann, "emergency_list_outgoing");
    // 18:00:00.5 at +08:00 is 10:00:00.5 in UTC, and the fraction is written with three digits.
    EXPECT_EQ(grant["created_at"], "2026-12-16T10:00:00.500+00:00");
    EXPECT_EQ(grant["wait_hours"], 72);
    for (const auto& request : server_->requests()) {
        if (request.route != cloud::routes::kInviteEmergencyContact) continue;
        // The base64 argument reaches the service decoded, as a JSON array of byte values.
        EXPECT_NE(request.body.find(R"("ephemeral_x25519_pk":[5,5,)"), std::string::npos)
            << request.body;
    }
}

}  // namespace emergency_commands_test
}  // namespace
}  // namespace corvane::desktop::account_testing
