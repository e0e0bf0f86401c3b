// The emergency-access answers in the interface's shapes: every member of a grant, of the
// granted vault and of the opened vault, absent values as null, bytes in standard base64.
#include "core/emergency/answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"

namespace corvane::core::emergency {
namespace {
namespace answers_test {

namespace sp = sync_protocol;

// Runs a value through its real codec, so the tests compare the exact text, including key order
// and nulls.
template <class T>
std::string json_of(const T& value) {
    common::json::Writer writer;
    common::json::Codec<T>::write(writer, value);
    // The view points into the temporary that take_secret returns, so the text is copied into a
    // string before that temporary ends.
    return std::string(writer.take_secret().view());
}

// Builds a readable UUID from one digit: '1' gives 11111111-1111-4111-8111-111111111111. The fixed
// 4 and 8 are the version and variant digits. Use a hex digit, because value() does not accept a
// failed parse.
common::Uuid id(char digit) {
    return common::Uuid::parse(std::string(8, digit) + "-" + std::string(4, digit) + "-4" +
                               std::string(3, digit) + "-8" + std::string(3, digit) + "-" +
                               std::string(12, digit))
        .value();
}

// Seconds and nanoseconds since the Unix epoch: 2024-05-01 08:15:30 UTC plus half a second, so the
// fraction is tested as well.
constexpr common::Timestamp kAt{1'714'551'330, 500'000'000};

// The full form sets every optional member and the bare form none, which covers both branches of
// each optional_text overload.
TEST(EmergencyAnswers, AGrantInBothItsFullAndItsBareForm) {
    sp::EmergencyContactInfo full{.id = id('1'),
                                  .grantor_user_id = id('2'),
                                  .grantor_email = "ada@example.com",
                                  .grantee_user_id = id('3'),
                                  .grantee_email = "bob@example.com",
                                  .status = "accepted",
                                  .wait_hours = 48,
                                  .permission = "view",
                                  .created_at = kAt,
                                  .accepted_at = kAt,
                                  .is_stale = true,
                                  .active_request_id = id('4'),
                                  .active_request_status = "pending",
                                  .active_request_auto_approve_at = kAt};
    // The half second appears as three digits, .500, and UTC as a numeric offset rather than "Z".
    const std::string at = "2024-05-01T08:15:30.500+00:00";
    EXPECT_EQ(
        json_of(contact_answer(full)),
        R"({"id":")" + id('1').to_string() + R"(","grantor_user_id":")" + id('2').to_string() +
            R"(","grantor_email":"ada@example.com","grantee_user_id":")" + id('3').to_string() +
            R"(","grantee_email":"bob@example.com","status":"accepted","wait_hours":48,)"
            R"("permission":"view","created_at":")" +
            at + R"(","accepted_at":")" + at + R"(","is_stale":true,"active_request_id":")" +
            id('4').to_string() +
            R"(","active_request_status":"pending",)"
            R"("active_request_auto_approve_at":")" +
            at + R"("})");
    // A wait of 1 and the permission "takeover" would both be refused for an invitation; here they
    // show that contact_answer passes on what the service reports. is_stale is left out and must
    // come out as false.
    const sp::EmergencyContactInfo bare{.id = id('1'),
                                        .grantor_user_id = id('2'),
                                        .grantee_email = "bob@example.com",
                                        .status = "invited",
                                        .wait_hours = 1,
                                        .permission = "takeover",
                                        .created_at = kAt};
    EXPECT_EQ(
        json_of(contact_answer(bare)),
        R"({"id":")" + id('1').to_string() + R"(","grantor_user_id":")" + id('2').to_string() +
            R"(","grantor_email":null,"grantee_user_id":null,"grantee_email":"bob@example.com",)"
            R"("status":"invited","wait_hours":1,"permission":"takeover","created_at":")" +
            at +
            R"(","accepted_at":null,"is_stale":false,"active_request_id":null,)"
            R"("active_request_status":null,"active_request_auto_approve_at":null})");
}

// The granted vault is compared as JSON text, the other two answers member by member.
TEST(EmergencyAnswers, TheGrantedVaultAsItCameAndTheOpenedOne) {
    sp::EmergencyVaultResponse vault{.enc_vault_key_for_grantee = {1, 2, 3},
                                     .ephemeral_x25519_pk = std::nullopt,
                                     .grantor_signature = {4},
                                     .grantor_user_id = id('2')};
    // The item is marked deleted and has no key of its own, so the test also shows that such a row
    // is kept and its key is null. The single byte 0xFF encodes to "/w==", which tells the
    // standard alphabet from the URL-safe one, where it would begin with "_".
    vault.items.push_back({.id = id('5'),
                           .data = {0xFF},
                           .enc_item_key = std::nullopt,
                           .revision = 7,
                           .updated_at = kAt,
                           .deleted = true,
                           .folder_id = id('6'),
                           .favorite = true});
    // No parent is given, so parent_id must be null. The name is the one byte 'a', "YQ==" in
    // base64.
    vault.folders.push_back({.id = id('6'), .name = {'a'}, .revision = 2, .updated_at = kAt});
    const std::string at = "2024-05-01T08:15:30.500+00:00";
    // Folders come before items in the expected text although the items were added first: the
    // order is that of the json_record table.
    EXPECT_EQ(json_of(vault_answer(vault)),
              R"({"enc_vault_key_for_grantee_b64":"AQID","ephemeral_x25519_pk_b64":null,)"
              R"("folders":[{"id":")" +
                  id('6').to_string() +
                  R"(","name_b64":"YQ==","parent_id":null,"revision":2,)"
                  R"("updated_at":")" +
                  at +
                  R"("}],"grantor_signature_b64":"BA==",)"
                  R"("grantor_user_id":")" +
                  id('2').to_string() +
                  R"(","items":[{"data_b64":"/w==",)"
                  R"("deleted":true,"enc_item_key_b64":null,"favorite":true,"folder_id":")" +
                  id('6').to_string() + R"(","id":")" + id('5').to_string() +
                  R"(","revision":7,"updated_at":")" + at + R"("}]})");

    // The counts deliberately do not fit the empty item list, which shows that they are copied and
    // not computed from it.
    OpenedVault opened{
        .grantor_user_id = id('2'), .signature = {9}, .items = {}, .skipped = 1, .total = 3};
    opened.ephemeral_pk.fill(0);
    opened.grantor_ed25519_pk.fill(0xFF);
    const UnlockedVaultDto unlocked = unlocked_answer(std::move(opened));
    // 32 zero bytes are 256 bits: 42 full groups of six and four bits left over, padded to a 43rd
    // character, all of them 'A', then one "=".
    EXPECT_EQ(unlocked.ephemeral_x25519_pk_b64, std::string(43, 'A') + "=");
    // With all bits set, the 42 full groups are '/'. The last four bits are padded to 111100,
    // which is 60 and stands for '8'.
    EXPECT_EQ(unlocked.grantor_ed25519_pk_b64, std::string(42, '/') + "8=");
    EXPECT_EQ(unlocked.signature_b64, "CQ==");
    EXPECT_TRUE(unlocked.grantor_ed25519_pk_available);
    EXPECT_TRUE(unlocked.signature_verified);
    EXPECT_EQ(unlocked.skipped, 1U);
    EXPECT_EQ(unlocked.total, 3U);

    InvitedGrantee invited{.user_id = id('3')};
    invited.fingerprint.fill(0xAB);
    const InviteResultDto answer = invite_answer(invited, "bob@example.com");
    EXPECT_EQ(answer.grantee_user_id, id('3').to_string());
    std::string hex;
    // One "ab" per byte, so the expected text follows the fingerprint's size instead of fixing a
    // length.
    for (std::size_t i = 0; i < invited.fingerprint.size(); ++i) hex += "ab";
    EXPECT_EQ(answer.grantee_fingerprint_hex, hex);
    EXPECT_EQ(answer.grantee_email, "bob@example.com");
}

}  // namespace answers_test
}  // namespace
}  // namespace corvane::core::emergency
