// What the service answers when it cannot store more: a full disk (injected:
// the database may not grow and chunk files fail with ENOSPC) and the service's
// configured total. Both answer 507 and say which; reads go on, and the writes
// work again once there is room.
#include <gtest/gtest.h>

#include <string>

#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace storage_test {

// A push of `count` new items of `bytes` sealed bytes each, ids from `first`.
Json items_push(unsigned first, unsigned count, std::size_t bytes) {
    std::vector<std::pair<Json, std::int64_t>> changes;
    for (unsigned i = 0; i < count; ++i) {
        Json item = item_json(uuid_text(first + i));
        item["data"] = byte_array(bytes, 7);
        changes.emplace_back(std::move(item), 0);
    }
    return push_body(changes);
}

Json attachment_body(std::int64_t size, std::int32_t chunks) {
    return Json{{"item_id", uuid_text(1)},
                {"filename_encrypted", byte_array(50, 1)},
                {"size_bytes", size},
                {"chunk_count", chunks},
                {"enc_attachment_key", byte_array(78, 2)},
                {"mime_type_hint", nullptr}};
}

std::string new_attachment(std::uint16_t port, const std::string& token, std::int64_t size,
                           std::int32_t chunks) {
    const auto made = send(port, "POST", "/sync/attachments",
                           common::json::dump(attachment_body(size, chunks)), bearer(token));
    EXPECT_EQ(made.status, 201u) << made.body;
    return made.json().value("attachment_id", "");
}

Reply upload(std::uint16_t port, const std::string& token, const std::string& id, int index,
             const std::string& bytes) {
    return send(port, "POST", "/sync/attachments/" + id + "/chunks/" + std::to_string(index), bytes,
                bearer(token));
}

TEST(Storage, AFullDiskAnswers507AndTheWritesComeBackWithRoom) {
    common::testing::TempDir folder;  // on disk, so that chunks are files of their own
    TestServer server({}, folder.path());
    register_account(server.port(), "ann@example.com");
    const auto ann = sign_in(server.port(), "ann@example.com");
    ASSERT_EQ(push(server.port(), ann.access_token, items_push(1, 1, 100)).status, 200u);
    const std::string attachment = new_attachment(server.port(), ann.access_token, 2000, 2);

    ASSERT_TRUE(server.call([](Service& s) { return s.fill_disk(true); }));
    const Json full{{"message", "The service's storage is full"}, {"code", "storage/full"}};
    const auto pushed = push(server.port(), ann.access_token, items_push(10, 20, 64 * 1024));
    EXPECT_EQ(pushed.status, 507u) << pushed.body;
    EXPECT_EQ(pushed.json(), full);
    const auto chunk =
        upload(server.port(), ann.access_token, attachment, 0, std::string(1000, 'a'));
    EXPECT_EQ(chunk.status, 507u) << chunk.body;
    EXPECT_EQ(chunk.json(), full);
    // What is stored still reads.
    const auto pulled = pull(server.port(), ann.access_token, 0);
    EXPECT_EQ(pulled.status, 200u);
    EXPECT_EQ(pulled.json()["items"].size(), 1u);

    ASSERT_TRUE(server.call([](Service& s) { return s.fill_disk(false); }));
    EXPECT_EQ(push(server.port(), ann.access_token, items_push(10, 20, 64 * 1024)).status, 200u);
    EXPECT_EQ(upload(server.port(), ann.access_token, attachment, 0, std::string(1000, 'a')).status,
              204u);
}

TEST(Storage, TheServicesTotalIsASettingAndItsRefusalNamesIt) {
    common::testing::TempDir folder;
    ServiceOptions options;
    options.storage_quota_bytes = 2 * 1024 * 1024;
    TestServer server(options, folder.path());
    register_account(server.port(), "ann@example.com");
    const auto ann = sign_in(server.port(), "ann@example.com");
    const Json quota{{"message", "The service's storage quota of 2097152 bytes is full"},
                     {"code", "storage/quota_full"}};
    // 64 KiB items a push: the total stops them well before 2 MiB more.
    unsigned accepted = 0;
    Reply refused;
    for (unsigned round = 0; round < 64; ++round) {
        refused = push(server.port(), ann.access_token, items_push(1 + round, 1, 64 * 1024));
        if (refused.status != 200) break;
        ++accepted;
    }
    EXPECT_EQ(refused.status, 507u);
    EXPECT_EQ(refused.json(), quota);
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 32u);
    const auto stored = server.call([](Service& s) { return s.stored_bytes().value_or(-1); });
    EXPECT_LE(stored, 2 * 1024 * 1024);
    // Attachment chunks count against the same total.
    const std::string attachment = new_attachment(server.port(), ann.access_token, 900 * 1024, 1);
    const auto chunk =
        upload(server.port(), ann.access_token, attachment, 0, std::string(900 * 1024, 'z'));
    EXPECT_EQ(chunk.status, 507u);
    EXPECT_EQ(chunk.json(), quota);
    EXPECT_EQ(pull(server.port(), ann.access_token, 0).status, 200u);
}

}  // namespace storage_test
}  // namespace
}  // namespace corvane::cloud::testing
