// The attachment protocol's answers in the interface's shapes: an upload, the decrypted
// and the raw listings, an opened attachment, a created one and an upload's or a
// download's status. Times are RFC 3339 with "+00:00"; sealed bytes in standard base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/declare.hpp"
#include "core/attachments/attachments.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::attachments {

// The size is that of the readable content, before sealing; the name is the readable one as well.
struct UploadAttachmentDto {
    std::string attachment_id;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::string filename;
    std::optional<std::string> mime_type_hint;
};

// One row of the decrypted listing; attachments whose key or name does not open have no row.
struct AttachmentDecryptedDto {
    std::string id;
    std::string item_id;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::optional<std::string> mime_type_hint;
    std::string status;
    std::string created_at;
    // Absent when the service's record has no commit time.
    std::optional<std::string> committed_at;
};

// Describes an opened attachment without carrying its plaintext.
struct OpenAttachmentDto {
    std::int64_t size_bytes = 0;
    std::string filename;
};

struct CreateAttachmentResultDto {
    std::string attachment_id;
    std::int32_t upload_chunk_size = 0;
};

struct AttachmentStatusDto {
    std::string id;
    std::string status;
    // Lists the chunks the service holds, where chunk_count is how many there are in total.
    std::vector<std::int32_t> uploaded_chunks;
    std::int32_t chunk_count = 0;
};

// The raw counterpart of AttachmentDecryptedDto: it also covers records that this vault cannot
// open, since nothing is decrypted for it.
struct AttachmentInfoDto {
    std::string id;
    std::string item_id;
    std::string filename_encrypted_b64;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    // Absent when the record has no key; such an attachment cannot be opened.
    std::optional<std::string> enc_attachment_key_b64;
    std::optional<std::string> mime_type_hint;
    std::string status;
    std::string created_at;
    std::optional<std::string> committed_at;
};

// The first two take their argument by value and move the strings out of it, so callers should
// hand over results they no longer need; the other three only read theirs.
UploadAttachmentDto upload_answer(UploadedAttachment uploaded);
AttachmentDecryptedDto decrypted_answer(NamedAttachment row);
CreateAttachmentResultDto created_answer(const sync_protocol::CreateAttachmentResponse& created);
AttachmentStatusDto status_answer(const sync_protocol::AttachmentStatus& status);
AttachmentInfoDto info_answer(const sync_protocol::AttachmentInfo& record);

}  // namespace corvane::core::attachments

// A new struct here needs its line in this list, a json_record overload and a matching definition
// in the source file.
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::UploadAttachmentDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::AttachmentDecryptedDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::OpenAttachmentDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::CreateAttachmentResultDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::AttachmentStatusDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::attachments::AttachmentInfoDto);
