// Master-password change messages both ways.
#include "sync_protocol/master_password_messages.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace master_password_messages_test {

using testing::check_cases;
using testing::WireCase;

// Has to be exactly what the writer produces, as it is also the expected output of the
// extra-member case. That case cuts off the last character to append a member, so the text must
// end in the closing brace with nothing after it.
const std::string kInit =
    R"({"old_auth_hash":"aa","new_auth_hash_doubled":"bb","new_enc_symmetric_key":[1],"new_enc_vault_key":[2],"new_enc_share_ed25519_sk":[3],"new_enc_share_x25519_sk":[4],"new_kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4},"items_expected":2})";

TEST(MasterPasswordMessages, InitRequest) {
    // Unknown members are accepted and dropped on rewriting. The last case lacks nearly
    // everything, yet the expected error names old_auth_hash, the first member in written order.
    // For the same reason the items_expected case has to supply the seven members before it, or an
    // earlier name would be reported.
    const WireCase cases[] = {
        {"eight members in order", kInit, "", ""},
        {"an extra member reads", kInit.substr(0, kInit.size() - 1) + R"(,"extra":[1]})", "",
         kInit},
        {"without items_expected",
         R"({"old_auth_hash":"aa","new_auth_hash_doubled":"bb","new_enc_symmetric_key":[],"new_enc_vault_key":[],"new_enc_share_ed25519_sk":[],"new_enc_share_x25519_sk":[],"new_kdf_params":{"algorithm":"a","memory_kb":1,"iterations":1,"parallelism":1}})",
         "missing field `items_expected`", ""},
        {"without old_auth_hash", R"({"new_auth_hash_doubled":"bb"})",
         "missing field `old_auth_hash`", ""},
    };
    check_cases<MasterPasswordChangeInitRequest>(cases);
}

TEST(MasterPasswordMessages, Batches) {
    // A default batch writes both lists as [], so the sender states them even when there is
    // nothing to upload.
    EXPECT_EQ(std::string(common::json::write_secret(MasterPasswordChangeBatchRequest{}).view()),
              R"({"items":[],"folders":[]})");
    // The two lists differ on reading: folders may be absent and becomes an empty list, whereas
    // items must be present even if empty. Each item needs its enc_item_key beside the data; one
    // without it fails the whole batch.
    const WireCase cases[] = {
        {"folders absent read as empty",
         R"({"items":[{"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1],"enc_item_key":[2]}]})",
         "",
         R"({"items":[{"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1],"enc_item_key":[2]}],"folders":[]})"},
        {"with folders",
         R"({"items":[],"folders":[{"folder_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[7]}]})",
         "", ""},
        {"without items", R"({"folders":[]})", "missing field `items`", ""},
        {"an item without its key",
         R"({"items":[{"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1]}]})",
         "missing field `enc_item_key`", ""},
    };
    check_cases<MasterPasswordChangeBatchRequest>(cases);
}

TEST(MasterPasswordMessages, Answers) {
    const WireCase init[] = {
        {"init",
         R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","upload_batch_limit":50,"expires_at":"2024-05-01T12:00:00Z"})",
         "", ""},
        {"without expires_at",
         R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","upload_batch_limit":50})",
         "missing field `expires_at`", ""},
    };
    check_cases<MasterPasswordChangeInitResponse>(init);

    // A repeated member is an error even when both values agree, as with 3 and 3 here; the reader
    // neither keeps the first nor lets the last one win.
    const WireCase batch[] = {
        {"batch", R"({"items_uploaded":3,"items_expected":5})", "", ""},
        {"duplicate", R"({"items_uploaded":3,"items_uploaded":3,"items_expected":5})",
         "duplicate field `items_uploaded`", ""},
    };
    check_cases<MasterPasswordChangeBatchResponse>(batch);

    // Absence and null are different things for stale_emergency_contact_ids: absent gives an empty
    // list, which is then written as [], while null is a type error. Code reading the answer
    // therefore sees a list in both accepted forms and needs no null check.
    const WireCase commit[] = {
        {"stale ids absent read as empty", R"({"key_generation":2,"new_revision":40})", "",
         R"({"key_generation":2,"new_revision":40,"stale_emergency_contact_ids":[]})"},
        {"stale ids",
         R"({"key_generation":2,"new_revision":40,"stale_emergency_contact_ids":["67e55044-10b1-426f-9247-bb680e5fe0c8"]})",
         "", ""},
        {"stale ids null fails",
         R"({"key_generation":2,"new_revision":40,"stale_emergency_contact_ids":null})",
         "invalid type: null", ""},
        {"without new_revision", R"({"key_generation":2})", "missing field `new_revision`", ""},
    };
    check_cases<MasterPasswordChangeCommitResponse>(commit);
}

}  // namespace master_password_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
