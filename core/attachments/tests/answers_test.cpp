// The attachment answers in the interface's shapes: the raw listing with and without its
// optional members, the decrypted listing, a status and a created attachment.
#include "core/attachments/answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"

namespace corvane::core::attachments {
namespace {
namespace answers_test {

namespace sp = sync_protocol;

// Writes through the type's own Codec, so the tests compare the exact text, including member order
// and explicit nulls, and not a parsed value in which order would be lost.
template <class T>
std::string json_of(const T& value) {
    common::json::Writer writer;
    common::json::Codec<T>::write(writer, value);
    return std::string(writer.take_secret().view());
}

const common::Uuid kId = common::Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const common::Uuid kItem = common::Uuid::parse("44444444-4444-4444-8444-444444444444").value();
// 1,714,551,330 seconds after the epoch is 2024-05-01T08:15:30 UTC, the text that the expected
// answers below carry with the offset +00:00.
constexpr common::Timestamp kAt{1'714'551'330, 0};

TEST(AttachmentAnswers, TheRawListingWithAndWithoutItsOptionalMembers) {
    // The sealed key, the type hint and the commit time are left unset, so the first answer shows
    // each of them as null and not as a missing member.
    sp::AttachmentInfo record{.id = kId,
                              .item_id = kItem,
                              .filename_encrypted = {1, 2, 3},
                              .size_bytes = 10,
                              .chunk_count = 1,
                              .status = "pending",
                              .created_at = kAt};
    // The part both answers share, up to the chunk count. The bytes 1, 2, 3 are AQID in base64.
    const std::string head = R"({"id":")" + kId.to_string() + R"(","item_id":")" +
                             kItem.to_string() +
                             R"(","filename_encrypted_b64":"AQID",)"
                             R"("size_bytes":10,"chunk_count":1,)";
    EXPECT_EQ(json_of(info_answer(record)),
              head + R"("enc_attachment_key_b64":null,"mime_type_hint":null,"status":"pending",)"
                     R"("created_at":"2024-05-01T08:15:30+00:00","committed_at":null})");
    // The same record is filled in and written again, so only the optional members and the status
    // differ. The single byte 0xFF becomes /w==, which shows the standard alphabet with its slash
    // and the padding.
    record.enc_attachment_key = std::vector<std::uint8_t>{0xFF};
    record.mime_type_hint = "image/png";
    record.status = "committed";
    record.committed_at = kAt;
    EXPECT_EQ(json_of(info_answer(record)),
              head + R"("enc_attachment_key_b64":"/w==","mime_type_hint":"image/png",)"
                     R"("status":"committed","created_at":"2024-05-01T08:15:30+00:00",)"
                     R"("committed_at":"2024-05-01T08:15:30+00:00"})");
}

TEST(AttachmentAnswers, DecryptedRowsStatusesAndCreations) {
    NamedAttachment row{.id = kId,
                        .item_id = kItem,
                        .filename = "密码.pdf",
                        .size_bytes = 5,
                        .chunk_count = 1,
                        .mime_type_hint = std::nullopt,
                        .status = "committed",
                        .created_at = kAt,
                        .committed_at = std::nullopt};
    EXPECT_EQ(json_of(decrypted_answer(row)),
              R"({"id":")" + kId.to_string() + R"(","item_id":")" + kItem.to_string() +
                  R"(","filename":"密码.pdf","size_bytes":5,"chunk_count":1,"mime_type_hint":null,)"
                  R"("status":"committed","created_at":"2024-05-01T08:15:30+00:00",)"
                  R"("committed_at":null})");
    // Chunk 1 is missing on purpose: the answer lists the indexes held, 0 and 2, and not how many
    // there are.
    const sp::AttachmentStatus status{
        .id = kId, .status = "uploading", .uploaded_chunks = {0, 2}, .chunk_count = 3};
    EXPECT_EQ(json_of(status_answer(status)),
              R"({"id":")" + kId.to_string() +
                  R"(","status":"uploading","uploaded_chunks":[0,2],"chunk_count":3})");
    // The id appears as attachment_id in this answer, whereas the listings and the status call it
    // id.
    const UploadedAttachment uploaded{.id = kId,
                                      .size_bytes = 5,
                                      .chunk_count = 1,
                                      .filename = "a.txt",
                                      .mime_type_hint = "text/plain"};
    EXPECT_EQ(json_of(upload_answer(uploaded)),
              R"({"attachment_id":")" + kId.to_string() +
                  R"(","size_bytes":5,"chunk_count":1,"filename":"a.txt",)"
                  R"("mime_type_hint":"text/plain"})");
}

}  // namespace answers_test
}  // namespace
}  // namespace corvane::core::attachments
