/*
 * Turns the results of attachment operations and the service's own records into plain structs of
 * text and numbers, and gives those structs their JSON form. The answer functions do the first
 * half: ids become text, times go through time_text, sealed bytes become base64, and a value that
 * is absent stays absent. The json_record overloads do the second: each ties a struct's members to
 * their JSON names and says which may be missing. The codec lines at the end name the same
 * structs, so a field added to one needs its answer function and its json_record changed together.
 */
#include "core/attachments/answers.hpp"

#include "common/json/record.hpp"

#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"

namespace corvane::core::attachments {
namespace {

namespace sp = sync_protocol;

// The one place that picks the time format, so that all times in these answers read alike.
std::string time_text(const common::Timestamp& at) { return common::format_rfc3339_offset(at); }

// An absent time stays absent instead of turning into an empty string.
std::optional<std::string> time_text(const std::optional<common::Timestamp>& at) {
    // The dereferenced value is a plain Timestamp, so this calls the overload above and not
    // itself.
    return at ? std::optional(time_text(*at)) : std::nullopt;
}

}  // namespace

// Takes the result by value so that its strings can be moved out; a caller that still needs them
// passes a copy.
UploadAttachmentDto upload_answer(UploadedAttachment uploaded) {
    // The members are named in the order the struct declares them, which designated initializers
    // require in C++; a field moved in the header has to move here too.
    return UploadAttachmentDto{.attachment_id = uploaded.id.to_string(),
                               .size_bytes = uploaded.size_bytes,
                               .chunk_count = uploaded.chunk_count,
                               .filename = std::move(uploaded.filename),
                               .mime_type_hint = std::move(uploaded.mime_type_hint)};
}

// The name in the row is already opened, so it passes on as readable text, unlike in info_answer.
AttachmentDecryptedDto decrypted_answer(NamedAttachment row) {
    // The two times use different overloads: created_at is always there, while committed_at may be
    // absent and then stays so.
    return AttachmentDecryptedDto{.id = row.id.to_string(),
                                  .item_id = row.item_id.to_string(),
                                  .filename = std::move(row.filename),
                                  .size_bytes = row.size_bytes,
                                  .chunk_count = row.chunk_count,
                                  .mime_type_hint = std::move(row.mime_type_hint),
                                  .status = std::move(row.status),
                                  .created_at = time_text(row.created_at),
                                  .committed_at = time_text(row.committed_at)};
}

// Carries the service's id and chunk size on unchanged; the sender of the chunks needs both.
CreateAttachmentResultDto created_answer(const sp::CreateAttachmentResponse& created) {
    return CreateAttachmentResultDto{.attachment_id = created.attachment_id.to_string(),
                                     .upload_chunk_size = created.upload_chunk_size};
}

// Copies the list of uploaded chunks, because the status is only borrowed; an empty list stays an
// empty list.
AttachmentStatusDto status_answer(const sp::AttachmentStatus& status) {
    return AttachmentStatusDto{.id = status.id.to_string(),
                               .status = status.status,
                               .uploaded_chunks = status.uploaded_chunks,
                               .chunk_count = status.chunk_count};
}

// Opens nothing and so needs no vault key: the name and the attachment key leave as sealed as they
// came. Base64 makes them a third longer, so 60 sealed bytes become 80 characters. A record
// without a key gives no key text at all, which differs from a key of zero bytes, whose text would
// be empty.
AttachmentInfoDto info_answer(const sp::AttachmentInfo& record) {
    return AttachmentInfoDto{
        .id = record.id.to_string(),
        .item_id = record.item_id.to_string(),
        .filename_encrypted_b64 = common::base64_encode(record.filename_encrypted),
        .size_bytes = record.size_bytes,
        .chunk_count = record.chunk_count,
        .enc_attachment_key_b64 =
            record.enc_attachment_key
                ? std::optional(common::base64_encode(*record.enc_attachment_key))
                : std::nullopt,
        .mime_type_hint = record.mime_type_hint,
        .status = record.status,
        .created_at = time_text(record.created_at),
        .committed_at = time_text(record.committed_at)};
}

// The argument is an empty tag that only selects the overload, so the layout can be asked for
// without having an object of the type.
constexpr auto json_record(std::type_identity<UploadAttachmentDto>) {
    namespace j = common::json;
    using R = UploadAttachmentDto;
    // The quoted names are what the interface reads; renaming a C++ member leaves them alone,
    // changing a string here does not.
    return j::record<R>(
        "UploadAttachmentDto", j::required("attachment_id", &R::attachment_id),
        j::required("size_bytes", &R::size_bytes), j::required("chunk_count", &R::chunk_count),
        j::required("filename", &R::filename), j::optional("mime_type_hint", &R::mime_type_hint));
}

constexpr auto json_record(std::type_identity<AttachmentDecryptedDto>) {
    namespace j = common::json;
    using R = AttachmentDecryptedDto;
    // The two optional entries are the two std::optional members; the others are required.
    return j::record<R>(
        "AttachmentDecryptedDto", j::required("id", &R::id), j::required("item_id", &R::item_id),
        j::required("filename", &R::filename), j::required("size_bytes", &R::size_bytes),
        j::required("chunk_count", &R::chunk_count),
        j::optional("mime_type_hint", &R::mime_type_hint), j::required("status", &R::status),
        j::required("created_at", &R::created_at), j::optional("committed_at", &R::committed_at));
}

// Carries only the size and the name; the content itself has no field here.
constexpr auto json_record(std::type_identity<OpenAttachmentDto>) {
    namespace j = common::json;
    using R = OpenAttachmentDto;
    return j::record<R>("OpenAttachmentDto", j::required("size_bytes", &R::size_bytes),
                        j::required("filename", &R::filename));
}

constexpr auto json_record(std::type_identity<CreateAttachmentResultDto>) {
    namespace j = common::json;
    using R = CreateAttachmentResultDto;
    // Both fields are required, as the struct has no optional member.
    return j::record<R>("CreateAttachmentResultDto",
                        j::required("attachment_id", &R::attachment_id),
                        j::required("upload_chunk_size", &R::upload_chunk_size));
}

constexpr auto json_record(std::type_identity<AttachmentStatusDto>) {
    namespace j = common::json;
    using R = AttachmentStatusDto;
    // The chunk list is required even when no chunk is uploaded yet.
    return j::record<R>("AttachmentStatusDto", j::required("id", &R::id),
                        j::required("status", &R::status),
                        j::required("uploaded_chunks", &R::uploaded_chunks),
                        j::required("chunk_count", &R::chunk_count));
}

constexpr auto json_record(std::type_identity<AttachmentInfoDto>) {
    namespace j = common::json;
    using R = AttachmentInfoDto;
    // The "_b64" endings in the names tell a reader of the JSON which texts must be decoded before
    // use. The key is optional, so a record without one can still be listed.
    return j::record<R>(
        "AttachmentInfoDto", j::required("id", &R::id), j::required("item_id", &R::item_id),
        j::required("filename_encrypted_b64", &R::filename_encrypted_b64),
        j::required("size_bytes", &R::size_bytes), j::required("chunk_count", &R::chunk_count),
        j::optional("enc_attachment_key_b64", &R::enc_attachment_key_b64),
        j::optional("mime_type_hint", &R::mime_type_hint), j::required("status", &R::status),
        j::required("created_at", &R::created_at), j::optional("committed_at", &R::committed_at));
}

}  // namespace corvane::core::attachments

// These lines stand outside the namespace with full type names, and match the declarations at the
// end of the header one for one.
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::UploadAttachmentDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::AttachmentDecryptedDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::OpenAttachmentDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::CreateAttachmentResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::AttachmentStatusDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::attachments::AttachmentInfoDto);
