// Emergency access between ann (the grantor, with two live items and one deleted on
// the service) and bob (the grantee).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "core/emergency/grants.hpp"
#include "core/emergency/invitation.hpp"
#include "core/sharing/tests/sharing_fixture.hpp"
#include "core/tests/vault_fixture.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::core::emergency {

// The helpers build on each other: invitation fills in the terms, invite_bob sends them from ann's
// device, and requested carries the grant on to bob's access request.
class EmergencyTest : public core::testing::SharingTest {
protected:
    static constexpr const char* kBob = "bob@example.com";

    void SetUp() override {
        SharingTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would go on with a half-built ann.
        if (HasFatalFailure()) return;
        for (const char* title : {"Bank", "Mail", "Old"})
            ASSERT_TRUE(ann->session->save_item(core::testing::login(title)));
        // The three items must reach the service before one is deleted, so that the second sync
        // sends a deletion and the vault keeps three entries, one of them marked deleted.
        ASSERT_TRUE(sync(*ann));
        for (const auto& item : ann->session->list_items()) {
            if (item.name.view() != "Old") continue;
            ASSERT_TRUE(ann->session->delete_item(item.id));
        }
        ASSERT_TRUE(sync(*ann));
    }

    Invitation invitation(std::int32_t wait_hours = 24) const {
        return {.grantee_email = kBob,
                .wait_hours = wait_hours,
                .permission = "view",
                .expected_fingerprint_hex = common::hex_encode(fingerprint(bob_account))};
    }
    CoreResult<InvitedGrantee> invite_bob(std::int32_t wait_hours = 24) {
        return invite(context(*ann), keys(*ann), invitation(wait_hours));
    }
    // The one grant the device's user holds in that direction.
    sync_protocol::EmergencyContactInfo only_grant(cloud::testing::SyncDevice& device,
                                                   bool incoming) {
        auto listed =
            incoming ? incoming_grants(context(device)) : outgoing_grants(context(device));
        // The error text is evaluated only when the expectation fails, so error() is not read on a
        // result that holds a value.
        EXPECT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed ? listed->size() : 0u, 1u);
        // No grant, or several, fails the test without ending it, and the caller goes on with a
        // default grant.
        return listed && listed->size() == 1 ? (*listed)[0] : sync_protocol::EmergencyContactInfo{};
    }
    // ann names bob, bob accepts and asks; the id of bob's access request.
    common::Uuid requested(std::int32_t wait_hours = 24) {
        // With a wait of 0 the returned id opens the vault at once; with a longer one the test
        // must advance the clock or have ann approve. A failed request gives a default id.
        const auto invited = invite_bob(wait_hours);
        EXPECT_TRUE(invited) << invited.error().message();
        const auto grant = only_grant(*bob, true);
        EXPECT_TRUE(accept_grant(context(*bob), grant.id));
        const auto asked = request_access(context(*bob), grant.id);
        EXPECT_TRUE(asked) << asked.error().message();
        if (!asked) return {};
        return common::Uuid::parse((*asked)["id"].get<std::string>()).value_or(common::Uuid{});
    }
};

}  // namespace corvane::core::emergency
