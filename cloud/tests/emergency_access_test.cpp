// Emergency access over HTTP: a grant's life from the invitation to the granted vault,
// the waiting period on the service's own clock (approval when it ends, rejection only
// before), revocation by either side, renewal of a stale wrap, the bounds on what an
// invitation may hold, that no account reaches a grant it is not a side of, and that
// the program serves a large vault in pages within a fixed memory bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/routes/emergency_access.hpp"
#include "cloud/tests/child.hpp"
#include "cloud/tests/fixture.hpp"
#include "common/json/json.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::cloud::testing {
namespace {
namespace emergency_access_test {

using namespace std::chrono_literals;

// Differs from the time on the service's fixed clock, so finding it in an answer shows that the
// inviter's own text was kept, milliseconds included.
constexpr const char* kCreatedAt = "2026-12-16T07:00:00.750Z";

// A valid invitation that tests alter one member at a time. The three byte arrays have lengths of
// 72, 64 and 32 and a different fill each, so a mix-up between them would show in the comparisons.
Json invite_body(const std::string& email, int wait_hours = 48) {
    return Json{{"grantee_email", email},
                {"wait_hours", wait_hours},
                {"permission", "view"},
                {"enc_vault_key_for_grantee", byte_array(72, 3)},
                {"grantor_signature", byte_array(64, 4)},
                {"ephemeral_x25519_pk", byte_array(32, 5)},
                {"created_at", kCreatedAt}};
}

// Three accounts on one server: ann gives access, bob receives it and eve is on neither side.
// Helpers that tests use to provoke refusals return the whole reply, while those that prepare a
// state check the status themselves and return the new id.
class EmergencyAccess : public ::testing::Test {
protected:
    // A fixed clock, so that every time the service writes can be compared, and
    // access tokens that outlive the waiting periods the tests let pass.
    static ServiceOptions options() {
        ServiceOptions options;
        options.clock =
            std::make_shared<common::FakeClock>(common::Timestamp{.seconds = 1'800'000'000});
        // The tests move the clock by up to 215 hours, so a token's life of a year keeps an
        // expired sign-in from hiding the status under test.
        options.access_token_ttl = std::chrono::hours(24 * 365);
        return options;
    }
    // GoogleTest builds a new fixture for each test, so accounts and grants start afresh on a new
    // server.
    void SetUp() override {
        for (const char* email : {"ann@example.com", "bob@example.com", "eve@example.com"})
            register_account(server.port(), email);
        ann = sign_in(server.port(), "ann@example.com").access_token;
        bob = sign_in(server.port(), "bob@example.com").access_token;
        eve = sign_in(server.port(), "eve@example.com").access_token;
    }

    Reply call(const std::string& method, const std::string& target, const std::string& token,
               const std::string& body = {}) {
        return send(server.port(), method, target, body, bearer(token));
    }
    Reply invite(const Json& body, const std::string& token) {
        return call("POST", "/emergency-contacts/invite", token, common::json::dump(body));
    }
    // ann names bob with `wait_hours`; the new grant's id.
    std::string grant(int wait_hours = 48) {
        // The check is an EXPECT because the ASSERT macros return without a value and so can't be
        // used in a function that returns one. The same holds for the helpers below.
        const Reply made = invite(invite_body("bob@example.com", wait_hours), ann);
        EXPECT_EQ(made.status, 201u) << made.body;
        return made.json()["id"].get<std::string>();
    }
    std::string accepted_grant(int wait_hours = 48) {
        const std::string id = grant(wait_hours);
        const Reply accepted = call("POST", "/emergency-contacts/" + id + "/accept", bob, "{}");
        EXPECT_EQ(accepted.status, 200u) << accepted.body;
        return id;
    }
    // Returns the reply unchecked, since tests also call it where 403, 404 or 409 is the right
    // answer.
    Reply request_access(const std::string& grant_id, const std::string& token) {
        return call("POST", "/emergency-access/request", token,
                    common::json::dump(Json{{"contact_id", grant_id}}));
    }
    // bob asks for access to an accepted grant; the request's id.
    std::string requested(const std::string& grant_id) {
        const Reply made = request_access(grant_id, bob);
        EXPECT_EQ(made.status, 201u) << made.body;
        return made.json()["id"].get<std::string>();
    }
    // The id is pasted into the query as it is, so a caller can append further parameters such as
    // a page cursor.
    Reply vault(const std::string& request_id, const std::string& token) {
        return call("GET", "/emergency-access/vault?request_id=" + request_id, token);
    }
    // `step` is the last part of the path, "approve" or "reject".
    Reply decide(const std::string& request_id, const std::string& step, const std::string& token) {
        return call("POST", "/emergency-access/requests/" + request_id + "/" + step, token, "{}");
    }
    // The one grant a list holds.
    Json only(const std::string& target, const std::string& token) {
        const Reply listed = call("GET", target, token);
        EXPECT_EQ(listed.status, 200u) << listed.body;
        const Json list = listed.json();
        EXPECT_TRUE(list.is_array() && list.size() == 1) << listed.body;
        // A list of the wrong length has already failed the test by here; returning null avoids
        // reading past the end of an empty one.
        return list.is_array() && list.size() == 1 ? list[0] : Json();
    }
    // The service's present time in the text form its answers use. The clock moves only when a
    // test advances it, so this equals a time the service wrote since the last advance.
    std::string now_text() {
        return server.call(
            [](Service& service) { return common::format_rfc3339_z(service.now()); });
    }

    // Built before SetUp runs, so the accounts are already registered under the fixed clock.
    TestServer server{options()};
    std::string ann;
    std::string bob;
    std::string eve;
};

// Walks one grant through its states: invited, accepted, pending, approved. Each step is also
// tried when it doesn't apply, and the clock is stopped one second short of the end to show the
// exact moment the vault opens.
TEST_F(EmergencyAccess, TheVaultOpensWhenTheWaitingPeriodEndsOnTheServicesClock) {
    const std::string grant_id = grant(48);
    // The folder is marked deleted, and so is the second item below. The granted vault must carry
    // deleted records too, which the counts near the end of the test check.
    server.write_as_other_device("ann@example.com", {stored_item(uuid_text(1), 1)},
                                 {StoredFolder{.id = common::Uuid::parse(uuid_text(9)).value(),
                                               .name = {1, 2, 3},
                                               .parent_id = std::nullopt,
                                               .revision = 0,
                                               .updated_at = {},
                                               .deleted = true}});
    auto deleted = stored_item(uuid_text(2), 2);
    deleted.deleted = true;
    server.write_as_other_device("ann@example.com", {deleted});

    Json incoming = only("/emergency-contacts/incoming", bob);
    EXPECT_EQ(incoming["status"], "invited");
    EXPECT_EQ(incoming["grantor_email"], "ann@example.com");
    EXPECT_EQ(incoming["grantee_email"], "bob@example.com");
    EXPECT_EQ(incoming["created_at"], kCreatedAt);
    EXPECT_TRUE(incoming["accepted_at"].is_null());
    EXPECT_EQ(incoming["is_stale"], false);
    EXPECT_TRUE(incoming["active_request_id"].is_null());
    EXPECT_EQ(only("/emergency-contacts", ann)["id"], grant_id);
    // The two lists are kept apart: a grant is under /emergency-contacts for its grantor and under
    // /incoming for its grantee, so each side's other list is empty.
    EXPECT_EQ(call("GET", "/emergency-contacts", bob).json(), Json::array());
    EXPECT_EQ(call("GET", "/emergency-contacts/incoming", ann).json(), Json::array());

    // Access is asked for only once the contact accepted.
    EXPECT_EQ(request_access(grant_id, bob).status, 409u);
    // An ASSERT, because nothing after this can work on a grant that was not accepted.
    ASSERT_EQ(call("POST", "/emergency-contacts/" + grant_id + "/accept", bob, "{}").status, 200u);
    EXPECT_EQ(call("POST", "/emergency-contacts/" + grant_id + "/accept", bob, "{}").status, 409u);
    EXPECT_EQ(only("/emergency-contacts", ann)["accepted_at"], now_text());

    // Taken before the request; as the clock stands still, it must match requested_at exactly.
    const std::string asked_at = now_text();
    const Reply made = request_access(grant_id, bob);
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(made.json()["status"], "pending");
    EXPECT_EQ(made.json()["contact_id"], grant_id);
    EXPECT_EQ(made.json()["requested_at"], asked_at);
    const std::string request_id = made.json()["id"].get<std::string>();
    // A second request while one is open is refused.
    EXPECT_EQ(request_access(grant_id, bob).status, 409u);

    // 47:59:59 of the 48 hours have passed, so the request must still be pending.
    server.advance_time(48h - 1s);
    // The due time comes from the answer to the request, made before the clock moved. Comparing it
    // with the list below shows that it stays fixed as time passes.
    const std::string due = made.json()["auto_approve_at"].get<std::string>();
    Json outgoing = only("/emergency-contacts", ann);
    EXPECT_EQ(outgoing["active_request_id"], request_id);
    EXPECT_EQ(outgoing["active_request_status"], "pending");
    EXPECT_EQ(outgoing["active_request_auto_approve_at"], due);
    // A pending request answers 403, unlike one that is gone, which answers 404.
    const Reply early = vault(request_id, bob);
    EXPECT_EQ(early.status, 403u) << early.body;

    server.advance_time(1s);
    // The last second brings the clock to requested_at plus 48 hours, exactly the due time. The
    // vault opens at that instant, not after it.
    EXPECT_EQ(due, now_text());
    // Nobody has called approve: the passing of time alone is enough.
    const Reply opened = vault(request_id, bob);
    ASSERT_EQ(opened.status, 200u) << opened.body;
    const Json v = opened.json();
    // The wrapped key, the ephemeral key and the signature must come back as the invitation sent
    // them, together with the terms checked below.
    EXPECT_EQ(v["enc_vault_key_for_grantee"], byte_array(72, 3));
    EXPECT_EQ(v["ephemeral_x25519_pk"], byte_array(32, 5));
    EXPECT_EQ(v["grantor_signature"], byte_array(64, 4));
    EXPECT_EQ(v["grantor_user_id"], incoming["grantor_user_id"]);
    EXPECT_EQ(v["grantor_ed25519_pk"], byte_array(32, 5));  // as registered
    EXPECT_EQ(v["wait_hours"], 48);
    EXPECT_EQ(v["permission"], "view");
    EXPECT_EQ(v["created_at"], kCreatedAt);
    ASSERT_EQ(v["items"].size(), 2u);
    // The deleted item was written second and so comes second.
    EXPECT_EQ(v["items"][1]["deleted"], true);
    ASSERT_EQ(v["folders"].size(), 1u);
    outgoing = only("/emergency-contacts", ann);
    EXPECT_EQ(outgoing["active_request_status"], "approved");
    // With the request approved there is no due time left to show.
    EXPECT_TRUE(outgoing["active_request_auto_approve_at"].is_null());

    // Once approved, a rejection comes too late and an approved request cannot be
    // replaced by a new one.
    EXPECT_EQ(decide(request_id, "reject", ann).status, 409u);
    EXPECT_EQ(request_access(grant_id, bob).status, 409u);
    // The refused rejection and the refused second request must leave the approval as it was.
    EXPECT_EQ(vault(request_id, bob).status, 200u);
}

// With a wait of 168 hours the rejection comes after 167, one hour before the request would have
// been approved by itself.
TEST_F(EmergencyAccess, TheGrantorRejectsDuringThePeriodOrApprovesEarly) {
    const std::string grant_id = accepted_grant(168);
    const std::string first = requested(grant_id);
    server.advance_time(167h);
    const Reply rejected = decide(first, "reject", ann);
    ASSERT_EQ(rejected.status, 200u) << rejected.body;
    EXPECT_EQ(rejected.json()["status"], "rejected");
    // The clock passing the period afterwards changes nothing.
    server.advance_time(48h);
    // 215 hours have passed since the request, 47 more than the wait. A request still pending
    // would be open by now.
    EXPECT_EQ(vault(first, bob).status, 403u);
    // A rejection is final: the grantor can't turn it into an approval, and bob has to ask again.
    EXPECT_EQ(decide(first, "approve", ann).status, 409u);
    // The rejected request stays visible on the grant until a new one replaces it.
    EXPECT_EQ(only("/emergency-contacts/incoming", bob)["active_request_status"], "rejected");

    // A new request starts a new period, which the grantor may cut short.
    const std::string second = requested(grant_id);
    // The new request doesn't inherit the time that has already passed.
    EXPECT_EQ(vault(second, bob).status, 403u);
    // Only the latest request of a grant is kept.
    EXPECT_EQ(vault(first, bob).status, 404u);
    // The clock hasn't moved since the second request, so the access that follows comes from this
    // approval alone.
    ASSERT_EQ(decide(second, "approve", ann).status, 200u);
    EXPECT_EQ(vault(second, bob).status, 200u);
}

TEST_F(EmergencyAccess, AGrantWithoutWaitingIsApprovedAtOnce) {
    const std::string grant_id = accepted_grant(0);
    const Reply made = request_access(grant_id, bob);
    ASSERT_EQ(made.status, 201u) << made.body;
    // With a wait of 0 the answer to the request itself already says approved, without a pending
    // state in between.
    EXPECT_EQ(made.json()["status"], "approved");
    EXPECT_EQ(vault(made.json()["id"].get<std::string>(), bob).status, 200u);
}

TEST_F(EmergencyAccess, EitherSideRevokesAndNothingOfTheGrantOpensAfterwards) {
    // One full round for each side that may revoke. Both rounds use the same contact, so each must
    // leave no live grant behind.
    for (const std::string* side : {&ann, &bob}) {
        // No waiting period, so the vault is open before the revocation and its closing can be
        // seen.
        const std::string grant_id = accepted_grant(0);
        const std::string request_id = requested(grant_id);
        ASSERT_EQ(vault(request_id, bob).status, 200u);

        ASSERT_EQ(call("DELETE", "/emergency-contacts/" + grant_id, *side).status, 204u);
        // The approved request goes with its grant, hence 404 rather than 403.
        EXPECT_EQ(vault(request_id, bob).status, 404u);
        // The grant itself stays in both lists, marked as revoked and without a request.
        const Json seen = only("/emergency-contacts/incoming", bob);
        EXPECT_EQ(seen["status"], "revoked");
        EXPECT_TRUE(seen["active_request_id"].is_null());
        EXPECT_EQ(only("/emergency-contacts", ann)["status"], "revoked");
        EXPECT_EQ(request_access(grant_id, bob).status, 409u);
        EXPECT_EQ(call("POST", "/emergency-contacts/" + grant_id + "/accept", bob, "{}").status,
                  409u);
        // The body is a valid renewal, so the 409 comes from the state of the grant and not from
        // its contents.
        EXPECT_EQ(call("POST", "/emergency-contacts/" + grant_id + "/rotate", ann,
                       common::json::dump(Json{{"enc_vault_key_for_grantee", byte_array(72, 6)},
                                               {"ephemeral_x25519_pk", byte_array(32, 7)},
                                               {"grantor_signature", byte_array(64, 8)}}))
                      .status,
                  409u);
        // Revoking again answers 404, although the other steps on a revoked grant answer 409.
        EXPECT_EQ(call("DELETE", "/emergency-contacts/" + grant_id, ann).status, 404u);
        // A new invitation of the same contact takes the revoked grant's place.
        const std::string again = grant();
        // `only` also checks that the list holds a single grant, so the revoked one was replaced
        // and not listed beside the new one.
        EXPECT_EQ(only("/emergency-contacts", ann)["id"], again);
        // Needed for the second round: a live grant for bob would make its invitation fail with
        // 409.
        ASSERT_EQ(call("DELETE", "/emergency-contacts/" + again, ann).status, 204u);
    }
}

// Shows that a renewal replaces the wrapped key, the ephemeral key and the signature, but leaves
// the creation time, the wait and an approved request as they were.
TEST_F(EmergencyAccess, AStaleWrapIsRenewedWithTheGrantsOwnTerms) {
    const std::string grant_id = accepted_grant(24);
    const std::string request_id = requested(grant_id);
    ASSERT_EQ(decide(request_id, "approve", ann).status, 200u);
    // The grantor's keys were replaced: the wrap no longer opens the vault.
    ASSERT_TRUE(server.bump_key_generation("ann@example.com"));
    EXPECT_EQ(only("/emergency-contacts/incoming", bob)["is_stale"], true);
    // The request is still approved; the 409 comes from the stale wrap, so bob gets no key that
    // can't open the vault.
    EXPECT_EQ(vault(request_id, bob).status, 409u);

    // Length 80 and fills 6, 7 and 8 differ from the invitation's 72 and 3, 5 and 4, so old values
    // in a later answer would be noticed.
    const Json renewal{{"enc_vault_key_for_grantee", byte_array(80, 6)},
                       {"ephemeral_x25519_pk", byte_array(32, 7)},
                       {"grantor_signature", byte_array(64, 8)}};
    // Only the grantor renews.
    EXPECT_EQ(call("POST", "/emergency-contacts/" + grant_id + "/rotate", bob,
                   common::json::dump(renewal))
                  .status,
              403u);
    const Reply renewed = call("POST", "/emergency-contacts/" + grant_id + "/rotate", ann,
                               common::json::dump(renewal));
    ASSERT_EQ(renewed.status, 200u) << renewed.body;
    const Json after = only("/emergency-contacts", ann);
    EXPECT_EQ(after["is_stale"], false);
    EXPECT_EQ(after["created_at"], kCreatedAt);
    EXPECT_EQ(after["wait_hours"], 24);
    // The same request id works again, so bob needs neither a new request nor a new approval after
    // the renewal.
    const Reply opened = vault(request_id, bob);
    ASSERT_EQ(opened.status, 200u) << opened.body;
    EXPECT_EQ(opened.json()["enc_vault_key_for_grantee"], byte_array(80, 6));
    EXPECT_EQ(opened.json()["ephemeral_x25519_pk"], byte_array(32, 7));
    EXPECT_EQ(opened.json()["grantor_signature"], byte_array(64, 8));
    EXPECT_EQ(opened.json()["created_at"], kCreatedAt);
}

TEST_F(EmergencyAccess, AnInvitationOutsideTheTermsOrTheBoundsIsRefused) {
    struct Case {
        const char* what;
        const char* key;
        Json value;
        unsigned status;
    };
    // The waits used in the other tests are 0, 24, 48 and 168 hours. The byte arrays miss their
    // bounds by one: 63 for a signature of 64, 31 for a key of 32, and 1025 for the wrapped key.
    const Case cases[] = {
        {"a waiting period not offered", "wait_hours", 12, 400},
        {"a negative waiting period", "wait_hours", -24, 400},
        {"another permission", "permission", "read", 400},
        {"a permission in another case", "permission", "View", 400},
        {"a short signature", "grantor_signature", byte_array(63, 4), 400},
        {"a short ephemeral key", "ephemeral_x25519_pk", byte_array(31, 5), 400},
        {"an empty wrapped key", "enc_vault_key_for_grantee", Json::array(), 400},
        {"an oversized wrapped key", "enc_vault_key_for_grantee", byte_array(1025, 3), 400},
        {"an unknown contact", "grantee_email", "nobody@example.com", 404},
        {"the grantor itself", "grantee_email", "ann@example.com", 400},
        {"a time that does not parse", "created_at", "yesterday", 400},
    };
    for (const Case& c : cases) {
        // Every case starts from a valid body and changes one member, so the status can be put
        // down to that member.
        Json body = invite_body("bob@example.com");
        body[c.key] = c.value;
        EXPECT_EQ(invite(body, ann).status, c.status) << c.what;
    }
    // A refused invitation must not leave a grant behind; the next one would otherwise fail with
    // 409.
    EXPECT_EQ(call("GET", "/emergency-contacts", ann).json(), Json::array());

    // An invite without an ephemeral key is kept as it came.
    Json bare = invite_body("bob@example.com");
    // Null is accepted where a key of the wrong length is refused.
    bare["ephemeral_x25519_pk"] = nullptr;
    ASSERT_EQ(invite(bare, ann).status, 201u);
    // One live grant per contact.
    EXPECT_EQ(invite(invite_body("bob@example.com"), ann).status, 409u);
}

TEST_F(EmergencyAccess, AGrantorHoldsABoundedNumberOfGrants) {
    // Each grant needs an account of its own: an unknown address would answer 404 and a repeated
    // one 409 before the limit is reached.
    for (long i = 0; i < routes::kMaxEmergencyGrants; ++i) {
        const std::string email = "contact" + std::to_string(i) + "@example.com";
        register_account(server.port(), email);
        ASSERT_EQ(invite(invite_body(email), ann).status, 201u) << i;
    }
    // bob is registered and has no grant yet, so the number of grants is the only thing that can
    // refuse this.
    EXPECT_EQ(invite(invite_body("bob@example.com"), ann).status, 413u);
    // A revoked grant no longer counts.
    const Json first = call("GET", "/emergency-contacts", ann).json()[0];
    ASSERT_EQ(call("DELETE", "/emergency-contacts/" + first["id"].get<std::string>(), ann).status,
              204u);
    // The same invitation that got 413 above now fits.
    EXPECT_EQ(invite(invite_body("bob@example.com"), ann).status, 201u);
}

TEST_F(EmergencyAccess, EachStepIsOnlyForItsSideAndOtherAccountsReachNothing) {
    const std::string grant_id = accepted_grant(24);
    // The grant is accepted and its request pending, a state in which ann could approve, reject
    // and renew. The refusals below therefore depend on who asks.
    const std::string request_id = requested(grant_id);
    const std::string renewal =
        common::json::dump(Json{{"enc_vault_key_for_grantee", byte_array(72, 6)},
                                {"ephemeral_x25519_pk", byte_array(32, 7)},
                                {"grantor_signature", byte_array(64, 8)}});
    struct Case {
        const char* what;
        // Null means that the request is sent without an Authorization header.
        const std::string* token;
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
    };
    const std::string grant_path = "/emergency-contacts/" + grant_id;
    const std::string request_path = "/emergency-access/requests/" + request_id;
    const std::string request_body = common::json::dump(Json{{"contact_id", grant_id}});
    // An account on neither side gets 404. A side that tries the other's step gets 403, except
    // that the grantor fetching the vault gets 404 as well.
    const Case cases[] = {
        {"a stranger accepts", &eve, "POST", grant_path + "/accept", "{}", 404},
        {"a stranger renews", &eve, "POST", grant_path + "/rotate", renewal, 404},
        {"a stranger revokes", &eve, "DELETE", grant_path, "", 404},
        {"a stranger requests", &eve, "POST", "/emergency-access/request", request_body, 404},
        {"a stranger approves", &eve, "POST", request_path + "/approve", "{}", 404},
        {"a stranger rejects", &eve, "POST", request_path + "/reject", "{}", 404},
        {"a stranger fetches", &eve, "GET", "/emergency-access/vault?request_id=" + request_id, "",
         404},
        {"the grantor accepts", &ann, "POST", grant_path + "/accept", "{}", 403},
        {"the grantor requests", &ann, "POST", "/emergency-access/request", request_body, 403},
        {"the grantor fetches", &ann, "GET", "/emergency-access/vault?request_id=" + request_id, "",
         404},
        {"the grantee approves", &bob, "POST", request_path + "/approve", "{}", 403},
        {"the grantee rejects", &bob, "POST", request_path + "/reject", "{}", 403},
        {"the grantee renews", &bob, "POST", grant_path + "/rotate", renewal, 403},
        {"a fetch without an id", &bob, "GET", "/emergency-access/vault", "", 400},
        {"a fetch with a bad id", &bob, "GET", "/emergency-access/vault?request_id=x", "", 400},
        {"no token", nullptr, "GET", "/emergency-contacts", "", 401},
    };
    for (const Case& c : cases) {
        const Reply reply = c.token ? call(c.method, c.target, *c.token, c.body)
                                    : send(server.port(), c.method, c.target, c.body);
        // The name of the case is printed because the status alone wouldn't tell which row failed.
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    }
    EXPECT_EQ(call("GET", "/emergency-contacts", eve).json(), Json::array());
    EXPECT_EQ(call("GET", "/emergency-contacts/incoming", eve).json(), Json::array());
    // Nothing of the refused steps took effect.
    const Json seen = only("/emergency-contacts", ann);
    // An accept, approval, rejection or revocation that took effect despite its refusal would have
    // changed one of these two values.
    EXPECT_EQ(seen["status"], "accepted");
    EXPECT_EQ(seen["active_request_status"], "pending");
}

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unknown.
std::int64_t status_bytes(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon check keeps a name from matching a longer one that begins with it. For "VmRSS:
        // 2048 kB", stoll skips the blanks and stops after 2048, which gives 2097152 bytes.
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// A sanitizer's quarantine holds freed memory back, so only the program as it
// ships is measured; under one, a fifth of the vault still takes several pages.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// The real program, started afresh on a folder that holds a 100 MB vault, serves
// it page by page to a client that reads every page; its own resident set (the
// client is this process) grows by less than 64 MiB on the way.
TEST(EmergencyVaultPages, AHundredMegabyteVaultIsServedInBoundedPagesAndBoundedMemory) {
    common::testing::TempDir folder("emergency-vault");
    // 100 items of 1 MiB each, or 20 when memory isn't measured. Both are multiples of ten, as the
    // batches below need.
    constexpr unsigned kItems = kMemoryMeasured ? 100 : 20;
    constexpr std::size_t kItemBytes = std::size_t{1} << 20;
    // Declared outside the block because the id is used after it. The end of the block destroys
    // the in-process service before the program opens the same folder.
    std::string request_id;
    {
        // The vault is written by the service in-process on the same folder, so
        // that the program sees it only on disk.
        TestServer writer({}, folder.path());
        for (const char* email : {"ann@example.com", "bob@example.com"})
            register_account(writer.port(), email);
        const std::string ann = sign_in(writer.port(), "ann@example.com").access_token;
        const std::string bob = sign_in(writer.port(), "bob@example.com").access_token;
        // Every byte 255: the longest form a byte takes in a JSON answer.
        for (unsigned batch = 0; batch < kItems / 10; ++batch) {
            // Written ten at a time, so this process holds about 10 MiB of items per batch instead
            // of the whole vault.
            std::vector<StoredItem> items;
            for (unsigned i = 1; i <= 10; ++i) {
                // Gives ids 1 to kItems without a gap or a repeat: batch 3 with i = 10 is 40.
                items.push_back(stored_item(uuid_text(batch * 10 + i)));
                items.back().data.assign(kItemBytes, 0xFF);
            }
            ASSERT_TRUE(writer.write_as_other_device("ann@example.com", std::move(items)));
        }
        // A wait of 0 approves the request as it is made, so the program finds it open on disk and
        // no clock has to move.
        const Reply made = send(writer.port(), "POST", "/emergency-contacts/invite",
                                common::json::dump(invite_body("bob@example.com", 0)), bearer(ann));
        ASSERT_EQ(made.status, 201u) << made.body;
        const std::string grant_id = made.json()["id"].get<std::string>();
        ASSERT_EQ(send(writer.port(), "POST", "/emergency-contacts/" + grant_id + "/accept", "{}",
                       bearer(bob))
                      .status,
                  200u);
        const Reply asked = send(writer.port(), "POST", "/emergency-access/request",
                                 common::json::dump(Json{{"contact_id", grant_id}}), bearer(bob));
        ASSERT_EQ(asked.status, 201u) << asked.body;
        request_id = asked.json()["id"].get<std::string>();
    }

    // The constructor returns once the program has printed its port. A port of 0 means that its
    // output ended without that line.
    Child program(folder.path());
    ASSERT_NE(program.port(), 0);
    const std::string bob = sign_in(program.port(), "bob@example.com").access_token;
    // The peak from here on is what serving the vault adds.
    std::ofstream("/proc/" + std::to_string(program.pid()) + "/clear_refs") << "5";
    // The 5 written to clear_refs resets VmHWM to the present resident set. The later peak less
    // this value is then the growth while the pages were served, without what starting up and
    // signing in had needed.
    const std::int64_t before = status_bytes(program.pid(), "VmRSS");

    const ServiceOptions defaults;
    // A page ends once its items reach the page's bytes; as JSON a byte takes at
    // most four characters.
    const std::size_t bound = 4 * (defaults.max_page_bytes + defaults.max_item_bytes) + 65536;
    std::size_t received = 0;
    std::size_t pages = 0;
    std::size_t largest = 0;
    std::string after;
    // Ends the loop if has_more never turns false. With at least one item to a page, 100 items
    // take at most 100 pages.
    for (int guard = 0; guard < 1000; ++guard) {
        const Reply page =
            send(program.port(), "GET", "/emergency-access/vault?request_id=" + request_id + after,
                 {}, bearer(bob));
        ASSERT_EQ(page.status, 200u) << page.body.substr(0, 200);
        // Measured on the text as received, since the bound is on the JSON and not on the decoded
        // bytes.
        largest = std::max(largest, page.body.size());
        auto read = common::json::read<sync_protocol::EmergencyVaultResponse>(page.body);
        ASSERT_TRUE(read) << read.error().to_string();
        ++pages;
        received += read->items.size();
        for (const auto& item : read->items) ASSERT_EQ(item.data, Bytes(kItemBytes, 0xFF));
        if (!read->has_more) break;
        // The cursor is taken from the last item, so a page that promises more must not be empty;
        // back() on an empty list is undefined.
        ASSERT_FALSE(read->items.empty());
        // The next page continues after this pair of revision and id, and the service requires
        // both.
        after = "&after_revision=" + std::to_string(read->items.back().revision) +
                "&after_id=" + read->items.back().id.to_string();
    }
    // VmHWM is the highest value since the reset, so one reading after the last page covers all of
    // them.
    const std::int64_t peak = status_bytes(program.pid(), "VmHWM");
    EXPECT_EQ(received, kItems);
    // More than 20 pages for 100 items means fewer than five items a page on average, so the vault
    // can't have come in a few huge answers.
    EXPECT_GT(pages, kItems / 5);
    EXPECT_LE(largest, bound);
    // Checks the bound itself: if the default page or item size grew, the comparison above would
    // still pass while saying little.
    EXPECT_LT(bound, std::size_t{32} << 20);
    if (kMemoryMeasured) {
        // 0 means that the value couldn't be read. Unchecked, a peak of 0 would give a negative
        // growth and pass.
        ASSERT_GT(before, 0);
        ASSERT_GT(peak, 0);
        EXPECT_LT(peak - before, std::int64_t{64} << 20)
            << "the program grew by " << (peak - before) / 1024 << " KiB";
    }
}

TEST_F(EmergencyAccess, AVaultPageCursorIsCheckedAndTheFoldersComeOnTheFirstPage) {
    // Without a wait, the request made below is approved at once and its vault can be paged
    // through directly.
    const std::string grant_id = accepted_grant(0);
    // The second item fills every member the first leaves out.
    StoredItem full = stored_item(uuid_text(2), 7);
    full.enc_item_key = Bytes(72, 8);
    full.folder_id = common::Uuid::parse(uuid_text(9)).value();
    full.favorite = true;
    full.deleted = true;
    server.write_as_other_device("ann@example.com", {stored_item(uuid_text(1)), full},
                                 {StoredFolder{.id = common::Uuid::parse(uuid_text(9)).value(),
                                               .name = {1, 2, 3},
                                               .parent_id = std::nullopt,
                                               .revision = 0,
                                               .updated_at = {},
                                               .deleted = false}});
    const std::string request_id = requested(grant_id);
    // One item to a page, so that two items are enough to need a cursor.
    server.force_page_size(1);
    // Each page is the message's own text, member for member, as its codec writes it.
    const auto page_text = [&](const std::string& query) {
        const Reply page = vault(query, bob);
        EXPECT_EQ(page.status, 200u) << page.body;
        auto read = common::json::read<sync_protocol::EmergencyVaultResponse>(page.body);
        // The lambda returns a value, so it can't use ASSERT; it records the failure and gives
        // null.
        if (!read) {
            ADD_FAILURE() << page.body;
            return Json();
        }
        // Decoding and encoding again must give the same text, so a difference in member order,
        // spacing or omitted members shows even when the JSON means the same.
        EXPECT_EQ(page.body, common::json::write(*read));
        return page.json();
    };
    const Json first = page_text(request_id);
    ASSERT_EQ(first["items"].size(), 1u);
    // The folders come whole with the first page; the second must not repeat them.
    EXPECT_EQ(first["folders"].size(), 1u);
    EXPECT_EQ(first["has_more"], true);
    // Built from the last item seen, as a client would do it.
    const std::string cursor =
        "&after_revision=" + std::to_string(first["items"][0]["revision"].get<std::int64_t>()) +
        "&after_id=" + first["items"][0]["id"].get<std::string>();
    const Json second = page_text(request_id + cursor);
    ASSERT_EQ(second["items"].size(), 1u);
    // The cursor names the first item, and the page starts with the one after it.
    EXPECT_EQ(second["items"][0]["id"], uuid_text(2));
    EXPECT_EQ(second["items"][0]["enc_item_key"].size(), 72u);
    EXPECT_TRUE(second["folders"].empty());
    // The default of true makes the check fail if has_more is left out of the last page.
    EXPECT_EQ(second.value("has_more", true), false);
    // Either half of the cursor alone, a negative revision and one that is no number. Each must be
    // refused rather than taken as a request for the first page.
    for (const char* bad : {"&after_revision=1",
                            "&after_id="
                            "00000000-0000-4000-8000-000000000001",
                            "&after_revision=-1&after_id=00000000-0000-4000-8000-000000000001",
                            "&after_revision=x&after_id=00000000-0000-4000-8000-000000000001"})
        EXPECT_EQ(vault(request_id + bad, bob).status, 400u) << bad;
}

}  // namespace emergency_access_test
}  // namespace
}  // namespace corvane::cloud::testing
