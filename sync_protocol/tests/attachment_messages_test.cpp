// Attachment messages both ways.
#include "sync_protocol/attachment_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace attachment_messages_test {

using testing::check_cases;
using testing::WireCase;

// Compares the exact text, because the order of the members counts as much as their values. The
// request is written twice, before and after the media type is set.
TEST(AttachmentMessages, CreateRequestLeavesOutAMissingMediaType) {
    CreateAttachmentRequest request;
    // The literal is a well-formed UUID, which is what allows the parse result to be dereferenced
    // without a check.
    request.item_id = *common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    request.filename_encrypted = {1, 2};
    // Larger than 4294967295, the highest unsigned 32-bit value. A size cut to 32 bits would be
    // written as 705032704 and fail the comparison.
    request.size_bytes = 5'000'000'000;
    request.chunk_count = 5;
    request.enc_attachment_key = {3};
    EXPECT_EQ(
        std::string(common::json::write_secret(request).view()),
        R"({"item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","filename_encrypted":[1,2],"size_bytes":5000000000,"chunk_count":5,"enc_attachment_key":[3]})");
    request.mime_type_hint = "image/png";
    // Checking the tail is enough here: it shows that the media type comes last, straight after
    // enc_attachment_key.
    EXPECT_TRUE(std::string(common::json::write_secret(request).view())
                    .ends_with(R"("enc_attachment_key":[3],"mime_type_hint":"image/png"})"));
}

TEST(AttachmentMessages, Answers) {
    // Each case gives a label, the JSON to read, the expected error and the text expected when the
    // value is written again.
    const WireCase create[] = {
        {"create",
         R"({"attachment_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","upload_chunk_size":1048576})",
         "", ""},
        {"without id", R"({"upload_chunk_size":1})", "missing field `attachment_id`", ""},
    };
    check_cases<CreateAttachmentResponse>(create);

    // An upload with no chunks must say so with []. A missing list is an error, so it cannot pass
    // for an upload that has not started.
    const WireCase status[] = {
        {"no chunks yet",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"pending","uploaded_chunks":[],"chunk_count":2})",
         "", ""},
        {"without uploaded_chunks",
         R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"pending","chunk_count":2})",
         "missing field `uploaded_chunks`", ""},
    };
    check_cases<AttachmentStatus>(status);

    // One entry with its three optional members as null. It is the input of one case and the
    // expected output of another, so it must keep the exact form the writer produces.
    const std::string info =
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","filename_encrypted":[1],"size_bytes":3,"chunk_count":1,"enc_attachment_key":null,"mime_type_hint":null,"status":"committed","created_at":"2024-05-01T12:00:00Z","committed_at":null})";
    // Optional members that are absent on reading come back as null on writing. One faulty entry
    // fails the whole list: in the created_at case the first entry is good and the second alone
    // causes the error.
    const WireCase list[] = {
        {"empty", "[]", "", ""},
        {"optional members null", "[" + info + "]", "", ""},
        {"optional members absent",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","filename_encrypted":[1],"size_bytes":3,"chunk_count":1,"status":"committed","created_at":"2024-05-01T12:00:00Z"}])",
         "", "[" + info + "]"},
        {"one without created_at fails the list",
         "[" + info +
             R"(,{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","filename_encrypted":[],"size_bytes":0,"chunk_count":0,"status":"x"}])",
         "missing field `created_at`", ""},
        {"one without status fails the list",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","item_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","filename_encrypted":[],"size_bytes":0,"chunk_count":0,"created_at":"2024-05-01T12:00:00Z"}])",
         "missing field `status`", ""},
    };
    check_cases<std::vector<AttachmentInfo>>(list);
}

}  // namespace attachment_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
