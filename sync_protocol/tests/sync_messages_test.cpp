// Sync messages both ways: member order, omitted and null members, defaults,
// required members, value forms.
#include "sync_protocol/sync_messages.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace sync_messages_test {

using testing::check_cases;
using testing::WireCase;

// Lower case, because ids are written that way: the EncryptedItem case that gives its id in
// capitals expects this text back.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Builds an item's text with its members in written order, so the same string serves as input and
// as expected output. Both arguments are pasted in as raw JSON: extra_before_revision must be
// whole members, each followed by a comma, and folder must bring its own quotes when it is an id.
std::string item(std::string_view extra_before_revision = "", std::string_view folder = "null") {
    return std::string(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[0,127,255],)") +
           std::string(extra_before_revision) +
           R"("revision":7,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"folder_id":)" +
           std::string(folder) + R"(,"favorite":true})";
}

// Empty optional members differ: enc_item_key disappears from the output, while folder_id is
// written as null. Both may be absent on reading.
TEST(SyncMessages, EncryptedItem) {
    // The first two cases expect the input back byte for byte, which fixes the member order. In
    // the third, 20:00:00.5+08:00 is turned into UTC, 20 - 8 = 12, and its fraction padded, giving
    // 12:00:00.500Z. 256 and -1 lie just outside a byte, and 5.0 is refused for revision although
    // its value is whole.
    const WireCase cases[] = {
        {"no item key: member left out, folder null", item(), "", ""},
        {"with item key and folder",
         item(R"("enc_item_key":[1,2],)", std::string("\"") + kId + "\""), "", ""},
        {"item key null reads as none",
         R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","data":[],"enc_item_key":null,"revision":-1,"updated_at":"2024-05-01T20:00:00.5+08:00","deleted":true,"favorite":false})",
         "",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":-1,"updated_at":"2024-05-01T12:00:00.500Z","deleted":true,"folder_id":null,"favorite":false})"},
        {"unknown members skipped",
         R"({"future":{"a":[1,{"b":null}]},"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[9],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false,"x":[]})",
         "",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[9],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"folder_id":null,"favorite":false})"},
        {"without favorite",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false})",
         "missing field `favorite`", ""},
        {"without deleted",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":1,"updated_at":"2024-05-01T12:00:00Z","favorite":false})",
         "missing field `deleted`", ""},
        {"duplicate member",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"data":[],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "duplicate field `data`", ""},
        {"byte above 255",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[256],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "out of range", ""},
        {"negative byte",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[-1],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "out of range", ""},
        {"bytes as base64 text",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"AAEC","revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "invalid type: string", ""},
        {"revision with a fraction",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":5.0,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "invalid type: floating point", ""},
        {"null for a required bool",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":null,"favorite":false})",
         "invalid type: null", ""},
        {"time without offset",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":[],"revision":1,"updated_at":"2024-05-01T12:00:00","deleted":false,"favorite":false})",
         "*", ""},
        {"not a UUID",
         R"({"id":"67e55044","data":[],"revision":1,"updated_at":"2024-05-01T12:00:00Z","deleted":false,"favorite":false})",
         "*", ""},
        {"trailing text", item() + "x", "*", ""},
        {"not an object", "5", "invalid type: integer", ""},
    };
    // Accepted texts are read twice, directly and through a parsed value, and both records must be
    // equal; rejected ones take the direct read only. The record type has to be named, as no
    // argument carries it.
    check_cases<EncryptedItem>(cases);
}

// The fraction is written with no digits, three or nine, depending on the nanoseconds. Only the
// updated_at member is searched for, so the other members can stay at their defaults.
TEST(SyncMessages, EncryptedItemTimes) {
    EncryptedItem value;
    value.updated_at = *common::parse_rfc3339("2024-05-01T12:00:00Z");
    EXPECT_NE(std::string(common::json::write_secret(value).view())
                  .find(R"("updated_at":"2024-05-01T12:00:00Z")"),
              std::string::npos);
    // 500'000'000 ns is a whole number of milliseconds, so three digits hold it; 123'456'789 below
    // needs all nine.
    value.updated_at.nanos = 500'000'000;
    EXPECT_NE(std::string(common::json::write_secret(value).view())
                  .find(R"("updated_at":"2024-05-01T12:00:00.500Z")"),
              std::string::npos);
    value.updated_at.nanos = 123'456'789;
    EXPECT_NE(std::string(common::json::write_secret(value).view())
                  .find(R"("updated_at":"2024-05-01T12:00:00.123456789Z")"),
              std::string::npos);
}

TEST(SyncMessages, EncryptedFolder) {
    // Unlike an item, a folder may be read without deleted, which then is false; an explicit null
    // is still an error, since the default covers absence only. An absent parent_id reads as none
    // and is written as null.
    const WireCase cases[] = {
        {"top level, deleted written",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[1],"parent_id":null,"revision":3,"updated_at":"2024-05-01T12:00:00Z","deleted":true})",
         "", ""},
        {"deleted absent reads as false",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[],"revision":3,"updated_at":"2024-05-01T12:00:00Z"})",
         "",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[],"parent_id":null,"revision":3,"updated_at":"2024-05-01T12:00:00Z","deleted":false})"},
        {"deleted null is not absent",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[],"revision":3,"updated_at":"2024-05-01T12:00:00Z","deleted":null})",
         "invalid type: null", ""},
        {"without revision",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[],"updated_at":"2024-05-01T12:00:00Z"})",
         "missing field `revision`", ""},
    };
    check_cases<EncryptedFolder>(cases);
}

TEST(SyncMessages, PushRequestWritesBothListsAndNestedRecords) {
    EXPECT_EQ(std::string(common::json::write_secret(SyncPushRequest{}).view()),
              R"({"changes":[],"folder_changes":[]})");

    SyncPushRequest push;
    // Reading item() and writing it again gives the same text, as the first EncryptedItem case
    // checks, so the expected string can embed it unchanged.
    push.changes.push_back(
        {.item = *common::json::read<EncryptedItem>(item()), .base_revision = 4});
    // Only the two ids are set, so the expected text also pins the defaults: empty name, revision
    // 0, the epoch as time, deleted false. That the folder is its own parent does not matter, as
    // writing checks no hierarchy.
    EncryptedFolder folder;
    folder.id = *common::Uuid::parse(kId);
    folder.parent_id = folder.id;
    push.folder_changes.push_back({.folder = folder, .base_revision = 0});
    EXPECT_EQ(
        std::string(common::json::write_secret(push).view()),
        R"({"changes":[{"item":)" + item() +
            R"(,"base_revision":4}],"folder_changes":[{"folder":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":[],"parent_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","revision":0,"updated_at":"1970-01-01T00:00:00Z","deleted":false},"base_revision":0}]})");
}

TEST(SyncMessages, PushResponse) {
    // Members stand in written order, so a response holding this text can be expected back
    // unchanged.
    const std::string conflict =
        R"({"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","server_item":)" + item() +
        R"(,"client_item":)" + item() + R"(,"detected_at":"2024-05-01T12:00:00Z"})";
    // In the last case the error comes from inside a list element: the inner record's message
    // surfaces, and one bad element rejects the whole response.
    const WireCase cases[] = {
        {"full",
         R"({"accepted":["67e55044-10b1-426f-9247-bb680e5fe0c8"],"conflicts":[)" + conflict +
             R"(],"new_revision":9})",
         "", ""},
        {"without new_revision", R"({"accepted":[],"conflicts":[]})",
         "missing field `new_revision`", ""},
        {"without conflicts", R"({"accepted":[],"new_revision":1})", "missing field `conflicts`",
         ""},
        {"a bad conflict fails the list",
         R"({"accepted":[],"conflicts":[{"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}],"new_revision":1})",
         "missing field `server_item`", ""},
    };
    check_cases<SyncPushResponse>(cases);
}

TEST(SyncMessages, PullResponse) {
    // 9223372036854775808 is 2^63, one past the largest signed 64-bit number, so current_revision
    // refuses it. The positional form gives the values in member order without names: 5 lands in
    // current_revision and true in has_more, and the record is written back as an object.
    const WireCase cases[] = {
        {"has_more absent reads as the last page",
         R"({"items":[],"folders":[],"current_revision":12})", "",
         R"({"items":[],"folders":[],"current_revision":12,"has_more":false})"},
        {"with items",
         R"({"items":[)" + item() + R"(],"folders":[],"current_revision":12,"has_more":true})", "",
         ""},
        {"folders are required even when empty", R"({"items":[],"current_revision":12})",
         "missing field `folders`", ""},
        {"has_more null", R"({"items":[],"folders":[],"current_revision":1,"has_more":null})",
         "invalid type: null", ""},
        {"revision out of 64-bit range",
         R"({"items":[],"folders":[],"current_revision":9223372036854775808})", "out of range", ""},
        {"one bad item fails the page",
         R"({"items":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}],"folders":[],"current_revision":1})",
         "missing field `data`", ""},
        {"positional form", R"([[],[],5,true])", "",
         R"({"items":[],"folders":[],"current_revision":5,"has_more":true})"},
    };
    check_cases<SyncPullResponse>(cases);
}

}  // namespace sync_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
