// Encrypted file attachments on the service. Chunks travel as raw HTTP bodies and
// are neither checked nor opened here; the attachment commands seal and open them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::rest {

// A downloaded chunk larger than this is refused before it is held in memory: the
// largest chunk the client writes, with room to spare for a service's framing.
inline constexpr std::size_t kMaxDownloadedChunkBytes =
    sync_protocol::kMaxAttachmentChunkBytes + 64 * 1024;

// POST /sync/attachments.
CoreResult<sync_protocol::CreateAttachmentResponse> create_attachment(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::CreateAttachmentRequest& body);

// POST /sync/attachments/{id}/chunks/{index}: the bytes become the body as they
// are, with no content type. A failure status gives "upload_chunk → <status>".
CoreResult<void> upload_attachment_chunk(const Transport& client, std::string_view base,
                                         std::string_view access_token,
                                         const common::Uuid& attachment_id, std::int32_t index,
                                         std::vector<std::uint8_t> chunk);

// The same request, for a batch (Transport::send_stream), and its answer read the same
// way.
HttpRequest attachment_chunk_upload(std::string_view base, std::string_view access_token,
                                    const common::Uuid& attachment_id, std::int32_t index,
                                    std::vector<std::uint8_t> chunk);
CoreResult<void> read_chunk_upload(Transport::Answer answer);

// GET /sync/attachments?item_id={id}, or GET /sync/attachments for every
// attachment of the account.
CoreResult<std::vector<sync_protocol::AttachmentInfo>> list_attachments(
    const Transport& client, std::string_view base, std::string_view access_token,
    const std::optional<common::Uuid>& item_id);

// GET /sync/attachments/{id}/chunks/{index}: the whole body. A failure status gives
// "download_chunk → <status>"; a body above kMaxDownloadedChunkBytes fails too.
CoreResult<std::vector<std::uint8_t>> download_attachment_chunk(const Transport& client,
                                                                std::string_view base,
                                                                std::string_view access_token,
                                                                const common::Uuid& attachment_id,
                                                                std::int32_t index);

// The same request, for a batch, and its answer read the same way: the answer whose body
// is the chunk.
HttpRequest attachment_chunk_download(std::string_view base, std::string_view access_token,
                                      const common::Uuid& attachment_id, std::int32_t index);
CoreResult<HttpResponse> read_chunk_download(Transport::Answer answer);

// POST /sync/attachments/{id}/commit with {}; the answer must be JSON (its content is
// not used): an empty 2xx answer is no sign that the service stored the commit.
CoreResult<void> commit_attachment(const Transport& client, std::string_view base,
                                   std::string_view access_token,
                                   const common::Uuid& attachment_id);

// GET /sync/attachments/{id}/status.
CoreResult<sync_protocol::AttachmentStatus> attachment_status(const Transport& client,
                                                              std::string_view base,
                                                              std::string_view access_token,
                                                              const common::Uuid& attachment_id);

// DELETE /sync/attachments/{id}. A failure status gives "delete attachment → <status>".
CoreResult<void> remove_attachment(const Transport& client, std::string_view base,
                                   std::string_view access_token,
                                   const common::Uuid& attachment_id);

}  // namespace corvane::core::rest
