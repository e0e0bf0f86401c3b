// Sharing messages both ways.
#include "sync_protocol/share_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace share_messages_test {

using testing::check_cases;
using testing::WireCase;

// The surrounding share_messages_test namespace keeps this name apart from the kId of the
// emergency tests if both are ever compiled as one translation unit.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Reused as a list element, as the expected text for absent members and inside the shared-item
// view, so an edit here affects several tests. It must match the writer's order, and its three
// nullable members are spelled out as null.
const std::string kShare =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","recipient_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ephemeral_x25519_pk":[1],"enc_item_key_for_recipient":[2],"permission":"view","expires_at":null,"signature":[3],"revision_wraps":0,"created_at":"2024-05-01T12:00:00Z","recipient_dismissed_at":null,"peer_email":null})";

TEST(ShareMessages, CreateRequestWritesAShareWithoutEndAsNull) {
    CreateShareRequest request;
    request.recipient_email = "b@c.d";
    request.item_id = *common::Uuid::parse(kId);
    // The filled key makes every one of the 32 bytes visible in the output; the search below
    // includes both brackets, so a longer or shorter array would not match.
    request.ephemeral_x25519_pk.fill(7);
    request.enc_item_key_for_recipient = {1};
    request.permission = "view";
    request.signature = {9};
    const std::string written = std::string(common::json::write_secret(request).view());
    // expires_at and created_at are both left unset but behave differently: the first is optional
    // and becomes null, the second is a plain value and becomes the epoch.
    EXPECT_NE(
        written.find(
            R"("permission":"view","expires_at":null,"signature":[9],"created_at":"1970-01-01T00:00:00Z"})"),
        std::string::npos)
        << written;
    EXPECT_NE(
        written.find(
            R"("ephemeral_x25519_pk":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7])"),
        std::string::npos);
    // The service reads it back with the 32-byte key checked.
    EXPECT_EQ(*common::json::read<CreateShareRequest>(written), request);
    std::string short_key = written;
    short_key.replace(short_key.find("[7,"), 2, "[");
    EXPECT_FALSE(common::json::read<CreateShareRequest>(short_key).has_value());
}

TEST(ShareMessages, CreateAnswerMustCarryAnId) {
    // Other members of the answer are dropped, but the id has to be there and has to be text; a
    // number is not converted.
    const WireCase cases[] = {
        {"id", R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","other":1})", "",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
        {"empty object", "{}", "missing field `id`", ""},
        {"id not text", R"({"id":5})", "invalid type: integer", ""},
    };
    check_cases<CreateShareResponse>(cases);
}

TEST(ShareMessages, ShareInfoLists) {
    // The absent-member case expects the same text as the explicit nulls, so after reading the two
    // forms cannot be told apart. Its ephemeral_x25519_pk of one byte is accepted: unlike
    // CreateShareRequest, this type does not enforce 32 bytes on reading, and neither does the
    // type error channel report it. A second share without revision_wraps discards the complete
    // first one too.
    const WireCase cases[] = {
        {"empty", "[]", "", ""},
        {"optional members null", "[" + kShare + "]", "", ""},
        {"optional members absent",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","recipient_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ephemeral_x25519_pk":[1],"enc_item_key_for_recipient":[2],"permission":"view","signature":[3],"revision_wraps":0,"created_at":"2024-05-01T12:00:00Z","new":{"a":1}}])",
         "", "[" + kShare + "]"},
        {"without revision_wraps fails the whole list",
         "[" + kShare +
             R"(,{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","recipient_user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ephemeral_x25519_pk":[],"enc_item_key_for_recipient":[],"permission":"view","signature":[],"created_at":"2024-05-01T12:00:00Z"}])",
         "missing field `revision_wraps`", ""},
    };
    check_cases<std::vector<ShareInfo>>(cases);
}

TEST(ShareMessages, SharedItemAndPubkeys) {
    // folder_id is written out as null because the view case expects its input back unchanged.
    const std::string item =
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[1],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"folder_id":null,"favorite":false})";
    // The view nests a complete share and a complete item, so their own required members apply
    // here as well. An empty fingerprint is no error in itself; the second case fails for the
    // missing item.
    const WireCase view[] = {
        {"view",
         R"({"share":)" + kShare +
             R"(,"sender_email":"a@b.c","sender_pk_fingerprint":[1,2],"item":)" + item + "}",
         "", ""},
        {"without item",
         R"({"share":)" + kShare + R"(,"sender_email":"a@b.c","sender_pk_fingerprint":[]})",
         "missing field `item`", ""},
    };
    check_cases<SharedItemView>(view);

    // Keys of a single byte read without complaint, so a successful read says nothing about key
    // length. The fingerprint must be supplied by the sender; it is not derived from the keys when
    // absent.
    const WireCase keys[] = {
        {"keys",
         R"({"user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","x25519_pk":[1],"ed25519_pk":[2],"fingerprint":[3]})",
         "", ""},
        {"without fingerprint",
         R"({"user_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","x25519_pk":[1],"ed25519_pk":[2]})",
         "missing field `fingerprint`", ""},
    };
    check_cases<SharePubkeyInfo>(keys);
}

}  // namespace share_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
