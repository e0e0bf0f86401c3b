// Emergency-access messages both ways.
#include "sync_protocol/emergency_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace emergency_messages_test {

using testing::check_cases;
using testing::WireCase;

// Must stay a well-formed UUID, since the access-request check below dereferences the result of
// Uuid::parse untested. The JSON literals repeat the text by hand, so a change here does not reach
// them.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Serves as input in one case and as the expected rewritten text in another, so member order,
// spacing and explicit nulls must match the writer byte for byte.
const std::string kContact =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_email":null,"grantee_user_id":null,"grantee_email":"g@h.i","status":"pending","wait_hours":24,"permission":"view","created_at":"2024-05-01T12:00:00Z","accepted_at":null,"is_stale":false,"active_request_id":null,"active_request_status":null,"active_request_auto_approve_at":null})";

// An unset ephemeral key has two forms: the invite writes null, the rotation an array. Each view
// is copied into a std::string at once, so the text does not depend on how long the object
// returned by write_secret lives.
TEST(EmergencyMessages, InviteWritesAMissingEphemeralKeyAsNull) {
    EmergencyContactInvite invite;
    invite.grantee_email = "g@h.i";
    invite.wait_hours = 48;
    invite.permission = "view";
    invite.enc_vault_key_for_grantee = {1};
    invite.grantor_signature = {2};
    // created_at is never assigned, so the expected text also pins its default, the Unix epoch.
    EXPECT_EQ(
        std::string(common::json::write_secret(invite).view()),
        R"({"grantee_email":"g@h.i","wait_hours":48,"permission":"view","enc_vault_key_for_grantee":[1],"grantor_signature":[2],"ephemeral_x25519_pk":null,"created_at":"1970-01-01T00:00:00Z"})");

    const EmergencyRotateRequest rotate{.enc_vault_key_for_grantee = {1}, .grantor_signature = {3}};
    const std::string written = std::string(common::json::write_secret(rotate).view());
    // Checking prefix and suffix apart leaves the key's length and middle open: [0,0] would meet
    // both. Together they show that the default is an array with zeros at its ends, not null.
    EXPECT_TRUE(
        written.starts_with(R"({"enc_vault_key_for_grantee":[1],"ephemeral_x25519_pk":[0,)"));
    EXPECT_TRUE(written.ends_with(R"(0],"grantor_signature":[3]})"));

    EXPECT_EQ(std::string(common::json::write_secret(
                              EmergencyAccessRequest{.contact_id = *common::Uuid::parse(kId)})
                              .view()),
              R"({"contact_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

TEST(EmergencyMessages, ContactLists) {
    // Nullable members such as grantor_email accept null or absence and are written back as null.
    // is_stale may be absent, giving false, yet rejects null. grantee_email and wait_hours must be
    // present. The last case puts a complete contact before the faulty one, to show that one bad
    // element yields an error and not a shortened list.
    const WireCase cases[] = {
        {"every optional member null", "[" + kContact + "]", "", ""},
        {"optional members absent, is_stale false",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantee_email":"g@h.i","status":"pending","wait_hours":24,"permission":"view","created_at":"2024-05-01T12:00:00Z"}])",
         "", "[" + kContact + "]"},
        {"is_stale null fails",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantee_email":"g@h.i","status":"pending","wait_hours":24,"permission":"view","created_at":"2024-05-01T12:00:00Z","is_stale":null}])",
         "invalid type: null", ""},
        {"without grantee_email",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"pending","wait_hours":24,"permission":"view","created_at":"2024-05-01T12:00:00Z"}])",
         "missing field `grantee_email`", ""},
        {"without wait_hours fails the whole list",
         "[" + kContact +
             R"(,{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantee_email":"g","status":"s","permission":"view","created_at":"2024-05-01T12:00:00Z"}])",
         "missing field `wait_hours`", ""},
    };
    check_cases<std::vector<EmergencyContactInfo>>(cases);
}

TEST(EmergencyMessages, Vault) {
    // An absent has_more reads as false, so a reply without it looks like the last page. Absent
    // wait_hours, permission and created_at come back as null, so users of the type must handle
    // missing values. In the last case the error names data, a member of the nested item: a
    // failure inside items fails the outer read.
    const WireCase cases[] = {
        {"signed members absent: read, refused later by the unlock",
         R"({"enc_vault_key_for_grantee":[1],"grantor_signature":[2],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","items":[],"folders":[]})",
         "",
         R"({"enc_vault_key_for_grantee":[1],"ephemeral_x25519_pk":null,"grantor_signature":[2],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_ed25519_pk":null,"items":[],"folders":[],"wait_hours":null,"permission":null,"created_at":null,"has_more":false})"},
        {"a page with more to come",
         R"({"enc_vault_key_for_grantee":[1],"grantor_signature":[2],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","items":[],"folders":[],"has_more":true})",
         "",
         R"({"enc_vault_key_for_grantee":[1],"ephemeral_x25519_pk":null,"grantor_signature":[2],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","grantor_ed25519_pk":null,"items":[],"folders":[],"wait_hours":null,"permission":null,"created_at":null,"has_more":true})"},
        {"without folders",
         R"({"enc_vault_key_for_grantee":[1],"grantor_signature":[2],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","items":[]})",
         "missing field `folders`", ""},
        {"an item that does not read",
         R"({"enc_vault_key_for_grantee":[],"grantor_signature":[],"grantor_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","items":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}],"folders":[]})",
         "missing field `data`", ""},
    };
    check_cases<EmergencyVaultResponse>(cases);
}

}  // namespace emergency_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
