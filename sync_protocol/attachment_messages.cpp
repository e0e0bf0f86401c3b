/*
 * Binds the attachment messages to their JSON form. Each type has a json_record overload, selected
 * by the empty std::type_identity tag, that pairs wire names with member pointers and says which
 * members may be missing. The codec lines at the end cover the same types.
 */
#include "sync_protocol/attachment_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<CreateAttachmentRequest>) {
    namespace j = common::json;
    using R = CreateAttachmentRequest;
    // The quoted names are the wire form, so renaming a C++ member must leave its string alone. A
    // 3,000,000-byte file cut into runs of 1,048,530 plaintext bytes announces size_bytes 3000000
    // and chunk_count 3.
    return j::record<R>("CreateAttachmentRequest", j::required("item_id", &R::item_id),
                        j::required("filename_encrypted", &R::filename_encrypted),
                        j::required("size_bytes", &R::size_bytes),
                        j::required("chunk_count", &R::chunk_count),
                        j::required("enc_attachment_key", &R::enc_attachment_key),
                        j::omitted("mime_type_hint", &R::mime_type_hint));
}

constexpr auto json_record(std::type_identity<CreateAttachmentResponse>) {
    namespace j = common::json;
    using R = CreateAttachmentResponse;
    return j::record<R>("CreateAttachmentResponse", j::required("attachment_id", &R::attachment_id),
                        j::required("upload_chunk_size", &R::upload_chunk_size));
}

constexpr auto json_record(std::type_identity<AttachmentStatus>) {
    namespace j = common::json;
    using R = AttachmentStatus;
    // uploaded_chunks is required even when nothing has arrived yet: an empty array is valid, a
    // missing member is not.
    return j::record<R>("AttachmentStatus", j::required("id", &R::id),
                        j::required("status", &R::status),
                        j::required("uploaded_chunks", &R::uploaded_chunks),
                        j::required("chunk_count", &R::chunk_count));
}

constexpr auto json_record(std::type_identity<AttachmentInfo>) {
    namespace j = common::json;
    using R = AttachmentInfo;
    // The key is optional here although the create request requires it, so code that decrypts a
    // listed attachment must first check that it is present.
    return j::record<R>(
        "AttachmentInfo", j::required("id", &R::id), j::required("item_id", &R::item_id),
        j::required("filename_encrypted", &R::filename_encrypted),
        j::required("size_bytes", &R::size_bytes), j::required("chunk_count", &R::chunk_count),
        j::optional("enc_attachment_key", &R::enc_attachment_key),
        j::optional("mime_type_hint", &R::mime_type_hint), j::required("status", &R::status),
        j::required("created_at", &R::created_at), j::optional("committed_at", &R::committed_at));
}

}  // namespace corvane::sync_protocol

// json_record returns auto, so its body must come before any use; keep these lines below the
// records. A new message needs a record, a line here and a declaration in the header.
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::CreateAttachmentRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::CreateAttachmentResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::AttachmentStatus);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::AttachmentInfo);
