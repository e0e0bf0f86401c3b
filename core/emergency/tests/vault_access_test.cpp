// The grantee's side against the service in-process: the vault opened read-only once
// the waiting period has passed, kept shut by a rejection or a revocation, refused
// when the service changed the signed grant, and items that do not open counted.
#include "core/emergency/vault_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cloud/routes/emergency_access.hpp"
#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/emergency/tests/emergency_fixture.hpp"
#include "crypto/keys.hpp"

namespace corvane::core::emergency {
namespace {
namespace vault_access_test {

using namespace std::chrono_literals;
namespace sp = sync_protocol;

// Reads the JSON string by reference in its SecretString storage and copies it into an ordinary
// string, which the tests can sort and compare.
std::string text_of(const common::json::SecretValue& value) {
    const auto& text = value.get_ref<const common::SecretString::Storage&>();
    return std::string(text.begin(), text.end());
}

// Packs a made-up vault as a 200 answer, so that fetch_vault reads it as if the service had sent
// it. The caller still has to hand it to server.inject.
cloud::Injection answer(const sp::EmergencyVaultResponse& vault) {
    cloud::Injection injection;
    injection.status = 200;
    injection.body = common::json::write(vault);
    return injection;
}

// Follows one grant from the invitation to the open vault and compares what ann and bob see along
// the way.
TEST_F(EmergencyTest, TheGranteeOpensTheVaultReadOnlyOnceTheWaitingPeriodHasPassed) {
    const auto invited = invite_bob();
    ASSERT_TRUE(invited) << invited.error().message();
    EXPECT_EQ(invited->user_id, user_id(*bob));
    EXPECT_EQ(invited->fingerprint, fingerprint(bob_account));

    const auto grant = only_grant(*bob, true);
    EXPECT_EQ(grant.grantor_user_id, user_id(*ann));
    EXPECT_EQ(grant.grantor_email, "ann@example.com");
    EXPECT_EQ(grant.grantee_user_id, user_id(*bob));
    EXPECT_EQ(grant.grantee_email, kBob);
    EXPECT_EQ(grant.status, "invited");
    EXPECT_EQ(grant.wait_hours, 24);
    EXPECT_EQ(grant.permission, "view");
    // Until bob accepts there is no accepted_at and no request, and a grant just made is not
    // stale.
    EXPECT_FALSE(grant.accepted_at);
    EXPECT_FALSE(grant.is_stale);
    EXPECT_FALSE(grant.active_request_id);
    // Both sides list the same grant, bob as incoming and ann as outgoing.
    EXPECT_EQ(only_grant(*ann, false).id, grant.id);

    ASSERT_TRUE(accept_grant(context(*bob), grant.id));
    const auto asked = request_access(context(*bob), grant.id);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ((*asked)["status"], "pending");
    const common::Uuid request_id = common::Uuid::parse((*asked)["id"].get<std::string>()).value();

    // Not a second early.
    server.advance_time(24h - 1s);
    // One second before the deadline the service answers 403, which reaches the caller as a
    // Network error. open_vault does not look at the clock itself, so the refusal comes from the
    // service.
    const auto early = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), CoreError::Kind::Network);
    EXPECT_NE(early.error().message().find("403"), std::string::npos) << early.error().message();
    // The deadline shown to ann must be the one bob was given, since it tells her how long she can
    // still reject.
    EXPECT_EQ(only_grant(*ann, false).active_request_auto_approve_at,
              common::parse_rfc3339((*asked)["auto_approve_at"].get<std::string>()).value());

    // The last second brings the sum to 24 hours, so the deadline itself already counts as passed.
    server.advance_time(1s);
    const auto opened = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->total, 3u);
    // The deleted item is in the total but is not a failure: 3 = 2 opened + 0 skipped + 1 deleted.
    EXPECT_EQ(opened->skipped, 0u);
    EXPECT_EQ(opened->grantor_user_id, user_id(*ann));
    EXPECT_EQ(opened->grantor_ed25519_pk, ann_account.material.share_ed25519_pk);
    std::vector<std::string> titles;
    for (const auto& item : opened->items) titles.push_back(text_of(item.at("name")));
    // Nothing orders the items by title, so the titles are sorted before they are compared.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Bank", "Mail"}));

    // fetch_vault gives the answer still encrypted and with the deleted entry. The signature and
    // ephemeral key that open_vault passes on must be the ones received here.
    const auto fetched = fetch_vault(context(*bob), request_id);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->items.size(), 3U);
    EXPECT_EQ(fetched->grantor_signature, opened->signature);
    ASSERT_TRUE(fetched->ephemeral_x25519_pk);
    // One side is a byte vector and the other a fixed-size key, so they are compared element by
    // element.
    EXPECT_TRUE(std::ranges::equal(*fetched->ephemeral_x25519_pk, opened->ephemeral_pk));
    // Nothing of the grantor's vault was written on the grantee's device.
    EXPECT_EQ(bob->session->list_items().size(), 0U);
}

TEST_F(EmergencyTest, ARejectionDuringThePeriodAndARevocationKeepTheVaultShut) {
    const common::Uuid first = requested(48);
    const auto outgoing = only_grant(*ann, false);
    EXPECT_EQ(outgoing.active_request_id, first);
    EXPECT_EQ(outgoing.active_request_status, "pending");
    // Hour 47 of 48 leaves time to reject. Two more hours lead to 49, past the deadline, and the
    // vault must still be shut: the end of the wait does not bring a rejected request back.
    server.advance_time(47h);
    ASSERT_TRUE(reject_request(context(*ann), first));
    server.advance_time(2h);
    const auto shut = open_vault(context(*bob), keys(*bob), first);
    ASSERT_FALSE(shut);
    EXPECT_NE(shut.error().message().find("403"), std::string::npos) << shut.error().message();
    // Too late once the period is over: the grantor approves a new request early, and
    // a rejection of an approved request fails.
    const auto grant = only_grant(*bob, true);
    // The rejection ended that request and not the grant, so bob can ask again under the same
    // grant id.
    const auto again = request_access(context(*bob), grant.id);
    ASSERT_TRUE(again) << again.error().message();
    const common::Uuid second = common::Uuid::parse((*again)["id"].get<std::string>()).value();
    ASSERT_TRUE(approve_request(context(*ann), second));
    // Approval takes the place of the wait: the clock has not been advanced since the second
    // request was made.
    EXPECT_TRUE(open_vault(context(*bob), keys(*bob), second));
    EXPECT_FALSE(reject_request(context(*ann), second));

    ASSERT_TRUE(revoke_grant(context(*ann), grant.id));
    EXPECT_EQ(only_grant(*bob, true).status, "revoked");
    // Revocation cuts off even an approved request that has already opened the vault, and the
    // refusal is now a 404 where the rejected request got a 403.
    const auto revoked = open_vault(context(*bob), keys(*bob), second);
    ASSERT_FALSE(revoked);
    EXPECT_NE(revoked.error().message().find("404"), std::string::npos)
        << revoked.error().message();
    // A second revocation is an error and not a silent success; the message names the step that
    // failed and the status.
    const auto twice = revoke_grant(context(*ann), grant.id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), CoreError::Kind::Network);
    EXPECT_EQ(twice.error().message(), "Network error: revoke \u2192 404 Not Found");
}

TEST_F(EmergencyTest, TheGranteeReadsTheVaultPageByPageAndRefusesPagesThatDoNotMoveOn) {
    const common::Uuid request_id = requested(168);
    ASSERT_TRUE(approve_request(context(*ann), request_id));
    // One item per page turns the three items into three requests: the first without a cursor, the
    // other two continuing after the revision and id of the last item read.
    server.force_page_size(1);
    const auto paged = fetch_vault(context(*bob), request_id);
    ASSERT_TRUE(paged) << paged.error().message();
    EXPECT_EQ(paged->items.size(), 3u);
    // The merged answer takes has_more from the last page, so the caller sees one finished vault.
    EXPECT_FALSE(paged->has_more);
    const auto opened = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->total, 3u);

    // The real first page, then one the service made up: the same page again (which
    // would keep a client reading for ever), and a page with more to come and no item.
    sp::EmergencyVaultResponse again = *paged;
    // Just the first real item, with more announced. Sent as the second page it repeats the item
    // already read, and fetch_vault wants a strictly later revision or, at an equal revision, a
    // greater id.
    again.items.resize(1);
    again.has_more = true;
    sp::EmergencyVaultResponse empty = again;
    empty.items.clear();
    for (const auto& [page, refusal] :
         {std::pair{again, "out of order"}, std::pair{empty, "do not end"}}) {
        // The default injection lets the first request through to the real service and takes up
        // the first place in the queue, so the made-up page answers the second request. The page
        // size is still 1, so the first page does announce more.
        server.inject(cloud::routes::kEmergencyVault, cloud::Injection{});
        server.inject(cloud::routes::kEmergencyVault, answer(page));
        const auto refused = fetch_vault(context(*bob), request_id);
        ASSERT_FALSE(refused) << refusal;
        EXPECT_NE(refused.error().message().find(refusal), std::string::npos)
            << refused.error().message();
    }
}

// The refusals come from two places. signed_terms stops at a term that is absent or has the wrong
// length and names it, while verify_grant stops at a term that is well formed but not what ann
// signed.
TEST_F(EmergencyTest, AServiceThatChangesTheSignedGrantIsRefusedBeforeUnwrapping) {
    const common::Uuid request_id = requested(168);
    ASSERT_TRUE(approve_request(context(*ann), request_id));
    const auto real = fetch_vault(context(*bob), request_id).value();
    const auto& other = bob_account.material;
    using Change = std::function<void(sp::EmergencyVaultResponse&)>;
    struct Case {
        const char* what;
        Change change;
        std::string message;
    };
    const std::string refused =
        "emergency invite signature verification failed \u2014 refusing to unwrap vault_key";
    // The wrapped key row shows that the signature covers the ciphertext: one flipped bit gives
    // the signature error and not an unwrap error.
    const Case cases[] = {
        {"a shorter wait", [](auto& v) { v.wait_hours = 0; }, refused},
        {"another permission", [](auto& v) { v.permission = "edit"; }, refused},
        {"a later creation time", [](auto& v) { v.created_at->seconds += 1; }, refused},
        {"another grantor", [](auto& v) { v.grantor_user_id = common::Uuid::new_v4(); }, refused},
        {"another wrapped key", [](auto& v) { v.enc_vault_key_for_grantee.back() ^= 1; }, refused},
        {"another ephemeral key",
         [&](auto& v) {
             // bob's own key is real and has the right length, so it passes the length check and
             // is left for the signature to catch.
             v.ephemeral_x25519_pk.emplace(other.share_x25519_pk.begin(),
                                           other.share_x25519_pk.end());
         },
         refused},
        {"another signing key",
         [&](auto& v) {
             // The payload does not contain the signing key, so it is still the one ann signed;
             // the signature simply does not verify under bob's key.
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
        // Each row starts from a fresh copy of the real grant, so the changes do not add up.
        auto tampered = real;
        c.change(tampered);
        server.inject(cloud::routes::kEmergencyVault, answer(tampered));
        const auto result = open_vault(context(*bob), keys(*bob), request_id);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), CoreError::other(c.message)) << c.what;
    }
    // The untouched grant still opens.
    EXPECT_TRUE(open_vault(context(*bob), keys(*bob), request_id));
}

TEST_F(EmergencyTest, ItemsThatDoNotOpenAreCountedAndTheRestIsAnswered) {
    const common::Uuid request_id = requested(0);
    auto vault = fetch_vault(context(*bob), request_id).value();
    ASSERT_EQ(vault.items.size(), 3U);
    vault.items.reserve(5);  // the pointers below stay valid through the two additions
    // The two live items are found by their flag, so the test does not depend on where the deleted
    // one stands. That one is left as it is.
    sp::EncryptedItem* live[2] = {};
    std::size_t n = 0;
    for (auto& item : vault.items)
        if (!item.deleted && n < 2) live[n++] = &item;
    ASSERT_EQ(n, 2U);
    // One without an item key, one whose data does not open, one sealed item whose
    // plaintext is not JSON, and one whose item key does not open.
    live[0]->enc_item_key.reset();
    live[1]->data.back() ^= 1;
    const crypto::VaultKey& vault_key = ann_account.material.vault_key;
    const auto item_key = crypto::ItemKey::generate().value();
    const std::string not_json = "not json";
    // The copy comes from the item damaged above, but its key and its data are both replaced, so
    // it unwraps and decrypts and fails just at the JSON step. The item key is wrapped with ann's
    // vault key, which is the one bob recovers from the grant.
    sp::EncryptedItem odd = *live[1];
    odd.id = common::Uuid::new_v4();
    odd.enc_item_key = item_key.wrap(vault_key).value();
    odd.data = item_key
                   .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(not_json.data()),
                                      not_json.size()))
                   .value();
    vault.items.push_back(odd);
    // The copied data is damaged too, yet open_item unwraps the item key first, so the log must
    // name the unwrap and not the decryption. A new id keeps its log line apart from that of
    // live[1].
    sp::EncryptedItem locked = *live[1];
    locked.id = common::Uuid::new_v4();
    locked.enc_item_key->back() ^= 1;
    vault.items.push_back(locked);
    // All five items go out as one page, so the two random ids need not sort after the ids before
    // them.
    server.inject(cloud::routes::kEmergencyVault, answer(vault));

    // The capture must begin before open_vault, which writes the log lines checked below.
    common::LogCapture log;
    const auto opened = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->total, 5u);
    // Of 5 items 1 is deleted and 4 fail, so none is opened. The call still succeeds, because a
    // bad item does not fail the vault.
    EXPECT_EQ(opened->skipped, 4u);
    EXPECT_TRUE(opened->items.empty());
    EXPECT_TRUE(log.contains_substring("emergency unlock: decrypt item failed for " +
                                       live[1]->id.to_string()));
    EXPECT_TRUE(log.contains_substring("emergency unlock: unwrap item_key failed for " +
                                       locked.id.to_string()));
    // A missing item key and a plaintext that is not JSON are counted without a log line.
    EXPECT_FALSE(log.contains_substring(live[0]->id.to_string()));
    EXPECT_FALSE(log.contains_substring(odd.id.to_string()));
}

}  // namespace vault_access_test
}  // namespace
}  // namespace corvane::core::emergency
