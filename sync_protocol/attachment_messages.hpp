// Messages of encrypted file attachments: announcing an upload, its progress and
// the attachments kept for an item. The chunks themselves travel as raw HTTP bodies,
// never inside JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::sync_protocol {

// The attachment commands seal each run of this many plaintext bytes into one
// chunk, so that no chunk they upload exceeds kMaxAttachmentChunkBytes.
inline constexpr std::size_t kAttachmentPlainChunkBytes = 1'048'530;
inline constexpr std::size_t kMaxAttachmentChunkBytes = 1'048'576;

// Body of POST /sync/attachments.
struct CreateAttachmentRequest {
    common::Uuid item_id{};
    std::vector<std::uint8_t> filename_encrypted{};  // sealed under the attachment key
    std::int64_t size_bytes = 0;                     // of the plaintext file
    std::int32_t chunk_count = 0;                    // 0 for an empty file
    std::vector<std::uint8_t> enc_attachment_key{};  // sealed under the vault key
    std::optional<std::string> mime_type_hint{};     // plain text; left out when none

    bool operator==(const CreateAttachmentRequest&) const = default;
};

struct CreateAttachmentResponse {
    common::Uuid attachment_id{};
    std::int32_t upload_chunk_size = 0;  // proposed by the service, passed on

    bool operator==(const CreateAttachmentResponse&) const = default;
};

// Answer of GET /sync/attachments/{id}/status.
struct AttachmentStatus {
    common::Uuid id{};
    std::string status{};                         // the service's word, passed on unchanged
    std::vector<std::int32_t> uploaded_chunks{};  // a resumed upload skips these
    std::int32_t chunk_count = 0;

    bool operator==(const AttachmentStatus&) const = default;
};

// One attachment as the service keeps it; GET /sync/attachments answers an array.
struct AttachmentInfo {
    common::Uuid id{};
    common::Uuid item_id{};
    std::vector<std::uint8_t> filename_encrypted{};
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::optional<std::vector<std::uint8_t>> enc_attachment_key{};
    std::optional<std::string> mime_type_hint{};
    std::string status{};
    common::Timestamp created_at{};
    std::optional<common::Timestamp> committed_at{};  // none before the commit

    bool operator==(const AttachmentInfo&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::CreateAttachmentRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::CreateAttachmentResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::AttachmentStatus);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::AttachmentInfo);
