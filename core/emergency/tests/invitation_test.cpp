// The grantor's side against the service in-process: the terms an invitation may
// carry, a service that swaps the grantee's keys, and a renewal signed over the
// grant's first creation time.
#include "core/emergency/invitation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "cloud/routes/emergency_access.hpp"
#include "cloud/routes/users.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/emergency/tests/emergency_fixture.hpp"
#include "core/emergency/vault_access.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::core::emergency {
namespace {
namespace invitation_test {

using namespace std::chrono_literals;

TEST(EmergencyFingerprint, TheVerifiedTextMatchesOnlyTheFingerprintItself) {
    crypto::Fingerprint fingerprint{};
    // The bytes run from a0 to bf, so each pair of digits holds a letter whose case can differ.
    for (std::size_t i = 0; i < fingerprint.size(); ++i)
        fingerprint[i] = static_cast<std::uint8_t>(0xa0 + i);
    const std::string hex = common::hex_encode(fingerprint);
    std::string upper = hex;
    // toupper is undefined for a negative char, hence the step through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool matches;
    };
    // White space around the text and the case of its digits are ignored, while a gap or a colon
    // inside it, a missing digit or an empty text is a mismatch. The 64 zeros have the right
    // length and must still fail, so the value is compared and not just the form.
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
        EXPECT_EQ(fingerprint_matches(c.text, fingerprint), c.matches) << c.text;
}

// Only grants a renewal could repeat are made or renewed, and a refusal comes before
// any request.
TEST_F(EmergencyTest, TheTermsAreTheOnesARenewalAccepts) {
    struct Case {
        const char* what;
        bool rotation;
        std::int32_t wait_hours;
        const char* permission;
        std::string message;  // empty: accepted
    };
    // Waits of 0 and 168 hours pass, 12 and -1 do not, and the permission must be exactly "view"
    // in lower case. The message for a bad permission differs between renewing and inviting, so
    // each row says which of the two it goes through.
    const Case cases[] = {
        {"a wait not offered", true, 12, "view", "unsupported emergency wait period"},
        {"a permission in another case", true, 0, "View",
         "only view emergency access can be rotated"},
        {"another permission", true, 168, "read", "only view emergency access can be rotated"},
        {"an invite's wait not offered", false, -1, "view", "unsupported emergency wait period"},
        {"an invite's other permission", false, 24, "edit",
         "only view emergency access can be granted"},
        {"no wait", true, 0, "view", ""},
        {"a week", false, 168, "view", ""},
    };
    for (const Case& c : cases) {
        const auto checked = c.rotation ? check_rotation_terms(c.wait_hours, c.permission)
                                        : check_invite_terms(c.wait_hours, c.permission);
        // Accepted terms stop here; the refused ones go on to the full call, which must fail with
        // the same error as the check alone.
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.what;
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), CoreError::invalid_argument(c.message)) << c.what;
        // Emptied for each row, so that the look at the requests below sees just what this one
        // call sent.
        server.clear_requests();
        Invitation terms = invitation(c.wait_hours);
        terms.permission = c.permission;
        // A default CoreResult<void> holds success, so an invite that wrongly went through leaves
        // it that way and the assertion below fails.
        CoreResult<void> made;
        if (c.rotation) {
            // No grant has this fresh id. That does not matter, because the terms must be refused
            // before anything is asked of the service.
            made = rotate(context(*ann), keys(*ann),
                          Renewal{.grant_id = common::Uuid::new_v4(),
                                  .grantee_email = kBob,
                                  .grantee_user_id = std::nullopt,
                                  .wait_hours = c.wait_hours,
                                  .permission = c.permission,
                                  .created_at = ann->session->clock()->now(),
                                  .expected_fingerprint_hex = terms.expected_fingerprint_hex});
        } else if (auto invited = invite(context(*ann), keys(*ann), terms); !invited) {
            made = std::unexpected(std::move(invited.error()));
        }
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error(), checked.error()) << c.what;
        EXPECT_TRUE(server.requests().empty()) << c.what;
    }
}

// Two kinds of false answer have to be told apart. Keys that do not fit the fingerprint sent with
// them count as tampering, while a consistent set that belongs to someone else shows up only
// against the fingerprint ann verified beforehand.
TEST_F(EmergencyTest, AServiceThatSwapsTheGranteesKeysGetsNothingWrapped) {
    cloud::testing::SyncAccount eve_account("eve@example.com");
    ASSERT_TRUE(eve_account.register_with(server));
    const auto& bob_keys = bob_account.material;
    const auto& evil = eve_account.material;
    const auto bytes = [](std::span<const std::uint8_t> key) {
        return std::vector<std::uint8_t>(key.begin(), key.end());
    };
    // Takes the signing key first and the X25519 key second, the reverse of the struct's order.
    // Both are byte vectors, so a mix-up at a call would still compile. The user id and email
    // remain bob's in each answer.
    const auto answer = [&](std::vector<std::uint8_t> ed, std::vector<std::uint8_t> x,
                            std::vector<std::uint8_t> fingerprint) {
        return common::json::write(
            sync_protocol::SharePubkeyInfo{.user_id = user_id(*bob),
                                           .email = kBob,
                                           .x25519_pk = std::move(x),
                                           .ed25519_pk = std::move(ed),
                                           .fingerprint = std::move(fingerprint)});
    };
    const auto bob_ed = bytes(bob_keys.share_ed25519_pk);
    const auto bob_x = bytes(bob_keys.share_x25519_pk);
    const auto bob_fingerprint = bytes(fingerprint(bob_account));
    // Copies with the last byte gone, 31 instead of 32, for the two length rows; the originals
    // stay whole for the others.
    auto cut = bob_fingerprint;
    cut.pop_back();
    auto short_ed = bob_ed;
    short_ed.pop_back();
    const CoreError tampered =
        CoreError::other("grantee fingerprint mismatch \u2014 possible server tampering");
    struct Case {
        const char* what;
        std::string body;
        CoreError error;
    };
    const Case cases[] = {
        {"an X25519 key of another user beside the grantee's fingerprint",
         answer(bob_ed, bytes(evil.share_x25519_pk), bob_fingerprint), tampered},
        {"another user's keys with their own fingerprint",
         answer(bytes(evil.share_ed25519_pk), bytes(evil.share_x25519_pk),
                bytes(fingerprint(eve_account))),
         CoreError::invalid_argument(
             "grantee fingerprint changed; verify it again before inviting")},
        {"the grantee's keys beside a fingerprint of 31 bytes", answer(bob_ed, bob_x, cut),
         tampered},
        {"a signing key of 31 bytes", answer(short_ed, bob_x, bob_fingerprint),
         CoreError::other("grantee pubkey length mismatch")},
    };
    // One injection per call replaces the answer to the key lookup, so each row meets its own
    // body.
    for (const Case& c : cases) {
        cloud::Injection injection;
        injection.status = 200;
        injection.body = c.body;
        server.inject(cloud::routes::kSharePubkeys, injection);
        const auto result = invite_bob();
        ASSERT_FALSE(result) << c.what;
        // The whole error is compared, which shows which check refused the row and not merely that
        // one did.
        EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().message();
    }
    // The vault key never left: no invitation reached the service.
    EXPECT_EQ(server.count(cloud::routes::kInviteEmergencyContact), 0U);
}

// The wait is 0, so the request opens without approval, and the first open shows that the grant
// works before it goes stale.
TEST_F(EmergencyTest, ARenewalSignsOverTheGrantsFirstCreationTime) {
    const common::Uuid request_id = requested(0);
    ASSERT_TRUE(open_vault(context(*bob), keys(*bob), request_id));
    // The grantor's key generation moved on: the service marks the grant stale.
    ASSERT_TRUE(server.bump_key_generation("ann@example.com"));
    // Read before the renewal, because its id and created_at are what the renewal has to repeat.
    const auto stale = only_grant(*ann, false);
    ASSERT_TRUE(stale.is_stale);
    const auto shut = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_FALSE(shut);
    // The same request that opened a moment ago now gets a 409, for as long as the grant is stale.
    EXPECT_NE(shut.error().message().find("409"), std::string::npos) << shut.error().message();
    // Three hours set the time of the renewal apart from created_at. verify_grant rebuilds the
    // payload with the grant's created_at, so a renewal signed over the current time would not
    // open at the end of this test.
    server.advance_time(3h);

    // The user id is the one member that varies, so the refused and the accepted renewal are
    // otherwise equal.
    const auto renew = [&](const common::Uuid& grantee_user_id) {
        return rotate(
            context(*ann), keys(*ann),
            Renewal{.grant_id = stale.id,
                    .grantee_email = kBob,
                    .grantee_user_id = grantee_user_id,
                    .wait_hours = 0,
                    .permission = "view",
                    .created_at = stale.created_at,
                    .expected_fingerprint_hex = common::hex_encode(fingerprint(bob_account))});
    };
    // ann's own id plays a contact whose identity changed: the email still leads to bob but the id
    // does not, and rotate has to refuse.
    const auto other = renew(user_id(*ann));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              CoreError::invalid_argument(
                  "emergency contact identity changed; revoke it instead of rotating"));
    const auto renewed = renew(user_id(*bob));
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_FALSE(only_grant(*ann, false).is_stale);
    // The approved request holds; the new wrap opens under the first creation time.
    const auto opened = open_vault(context(*bob), keys(*bob), request_id);
    ASSERT_TRUE(opened) << opened.error().message();
    // The deleted item counts in the total, hence 3 and not 2.
    EXPECT_EQ(opened->total, 3u);
}

}  // namespace invitation_test
}  // namespace
}  // namespace corvane::core::emergency
