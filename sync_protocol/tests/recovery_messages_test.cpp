// Recovery, reset and the other account bodies: ascending member names, omitted
// second-factor codes, the base64 byte strings of the recovery start answer.
#include "sync_protocol/recovery_messages.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "sync_protocol/error_messages.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"
#include "sync_protocol/ws_ticket_messages.hpp"

namespace corvane::sync_protocol {
namespace {
namespace recovery_messages_test {

using testing::check_cases;
using testing::WireCase;

// Checks ordering by parsing the written text into a generic value and dumping it again. A record
// whose members are declared out of order gives a different text, so a new member must be inserted
// at its alphabetical place, not appended.
TEST(RecoveryMessages, FreeFormBodiesAreWrittenWithAscendingNames) {
    PasswordResetRequest reset;
    reset.auth_hash_doubled = "dd";
    reset.email = "a@b.c";
    reset.enc_vault_key = {1};
    // sorted_kdf_params is needed because KdfParamsDto is not in ascending order: it has memory_kb
    // before iterations. Written directly, it would break the comparison with the dumped text at
    // the nested level.
    reset.kdf_params = sorted_kdf_params(KdfParamsDto{});
    reset.share_ed25519_pk[0] = 255;
    reset.token = " tok ";
    const std::string written = std::string(common::json::write_secret(reset).view());
    // The generic value sorts keys at every level; a record declared in ascending
    // order must give the very same text.
    EXPECT_EQ(written, common::json::dump(*common::json::parse(written)));
    // An unset second-factor code is left out entirely, not written as null.
    EXPECT_EQ(written.find("totp_code"), std::string::npos);
    EXPECT_NE(
        written.find(
            R"("kdf_params":{"algorithm":"argon2id","iterations":3,"memory_kb":65536,"parallelism":4})"),
        std::string::npos);
    // The blanks around the token must survive; trimming, if wanted, has to happen before the body
    // is filled.
    EXPECT_NE(written.find(R"("token":" tok ")"), std::string::npos);

    // An empty code counts as set and is written, so callers without a code must leave the member
    // unset. It ends the object because "token" sorts before "totp_code": k precedes t at the
    // third letter.
    reset.totp_code = "";
    const std::string with_code = std::string(common::json::write_secret(reset).view());
    EXPECT_TRUE(with_code.ends_with(R"("token":" tok ","totp_code":""})")) << with_code;

    RecoveryCompleteRequest complete;
    complete.email = "a@b.c";
    complete.recovery_auth = "ra";
    complete.kdf_params = sorted_kdf_params(KdfParamsDto{});
    const std::string complete_text = std::string(common::json::write_secret(complete).view());
    EXPECT_EQ(complete_text, common::json::dump(*common::json::parse(complete_text)));
    EXPECT_EQ(complete_text.find("totp_code"), std::string::npos);

    RecoverySetupRequest setup;
    setup.recovery_auth_hash_doubled = "h";
    const std::string setup_text = std::string(common::json::write_secret(setup).view());
    EXPECT_EQ(setup_text, common::json::dump(*common::json::parse(setup_text)));

    const std::string start = std::string(
        common::json::write_secret(RecoveryStartRequest{.email = "a@b.c", .recovery_auth = "ab"})
            .view());
    EXPECT_EQ(start, R"({"email":"a@b.c","recovery_auth":"ab"})");
    EXPECT_EQ(
        std::string(common::json::write_secret(ForgotPasswordRequest{.email = " A@b.c "}).view()),
        R"({"email":" A@b.c "})");
}

TEST(RecoveryMessages, KdfConversionsKeepTheValues) {
    // The values 1, 2 and 3 are all different, so a conversion that swapped memory_kb and
    // iterations, the two members whose order differs between the types, would be caught.
    const KdfParamsDto p{.algorithm = "x", .memory_kb = 1, .iterations = 2, .parallelism = 3};
    EXPECT_EQ(kdf_params_of(sorted_kdf_params(p)), p);
}

TEST(RecoveryMessages, StartAnswerCarriesBase64) {
    const std::string full =
        R"({"enc_recovery_key":"AAF/","key_generation":1,"enc_recovery_v1_vault_key":"AQ==","enc_recovery_v1_share_ed25519_sk":"AQI=","enc_recovery_v1_share_x25519_sk":"","share_ed25519_pk":"/w==","share_x25519_pk":"AA=="})";
    // The short inputs work because a bad value is reported as soon as it is met, before missing
    // members are looked for. "AR==" is refused although padded: R is 010001, whose first two bits
    // complete the byte 1 and whose last four should be zero, as in "AQ==". An empty string is
    // valid and stands for no bytes.
    const WireCase cases[] = {
        {"full", full, "", ""},
        {"bytes as an array", R"({"enc_recovery_key":[0,1]})", "invalid type: array", ""},
        {"unpadded", R"({"enc_recovery_key":"AQ"})", "standard padded base64", ""},
        {"not canonical", R"({"enc_recovery_key":"AR=="})", "standard padded base64", ""},
        {"URL-safe alphabet", R"({"enc_recovery_key":"_w=="})", "standard padded base64", ""},
        {"without share_x25519_pk",
         R"({"enc_recovery_key":"","key_generation":1,"enc_recovery_v1_vault_key":"","enc_recovery_v1_share_ed25519_sk":"","enc_recovery_v1_share_x25519_sk":"","share_ed25519_pk":""})",
         "missing field `share_x25519_pk`", ""},
        {"key generation as text", R"({"enc_recovery_key":"","key_generation":"1"})",
         "invalid type: string", ""},
    };
    check_cases<RecoveryStartResponse>(cases);
    // The table compares texts, and a decoder and encoder sharing the same mistake would still
    // agree there. Here the bytes themselves are checked: "AAF/" gives 0, 1, 127 and "/w==" gives
    // 255.
    auto read = common::json::read<RecoveryStartResponse>(full);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->enc_recovery_key, (std::vector<std::uint8_t>{0, 1, 127}));
    EXPECT_EQ(read->share_ed25519_pk, (std::vector<std::uint8_t>{255}));
}

TEST(RecoveryMessages, ErrorAndTicketAnswers) {
    // Unset members of an error are omitted, so this one has no code or retry_after_seconds, and
    // the next has no message.
    EXPECT_EQ(
        std::string(common::json::write_secret(ErrorResponse{.message = "unauthorized"}).view()),
        R"({"message":"unauthorized"})");
    EXPECT_EQ(std::string(common::json::write_secret(ErrorResponse{.code = "rate_limit/exceeded",
                                                                   .retry_after_seconds = 30})
                              .view()),
              R"({"code":"rate_limit/exceeded","retry_after_seconds":30})");
    // Reading requires the ticket member but not any content, so an empty ticket has to be caught
    // by whoever uses it.
    const WireCase tickets[] = {
        {"ticket", R"({"ticket":"ab12"})", "", ""},
        {"empty ticket reads", R"({"ticket":""})", "", ""},
        {"without ticket", R"({"other":1})", "missing field `ticket`", ""},
    };
    check_cases<WsTicketResponse>(tickets);
}

}  // namespace recovery_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
