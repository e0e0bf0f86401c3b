// The client side of encrypted file attachments, kept by the cloud service only (the
// format is in sealing.hpp). The operations that seal and open (upload, the decrypted
// list, open) and the raw ones that relay already sealed data and metadata to and from
// the service. None touches the local database or changes an item. Each request and
// each piece of file work runs on the context's blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/attachments/context.hpp"
#include "core/attachments/sealing.hpp"
#include "core/core_error.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::attachments {

// ---- Sealing and opening

struct UploadedAttachment {
    common::Uuid id;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::string filename;
    std::optional<std::string> mime_type_hint;
};

// Reads the file at `plaintext_path` (at most 25 MiB), seals it under a new attachment
// key with its file name, creates the attachment for `item_id`, uploads every chunk and
// commits; after a failure past the creation it removes the attachment again and
// answers the upload's own failure.
boost::asio::awaitable<CoreResult<UploadedAttachment>> upload_for_item(
    const Context& context, common::Uuid item_id, std::string plaintext_path,
    std::optional<std::string> mime_type_hint);

// An attachment whose key and name open under this vault.
struct NamedAttachment {
    common::Uuid id;
    common::Uuid item_id;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::int32_t chunk_count = 0;
    std::optional<std::string> mime_type_hint;
    std::string status;
    common::Timestamp created_at;
    std::optional<common::Timestamp> committed_at;
};

// The attachments of one item (of all items without one) whose key and name open;
// the others are left out, a key that does not open with a warning in the log.
boost::asio::awaitable<CoreResult<std::vector<NamedAttachment>>> list_decrypted(
    const Context& context, std::optional<common::Uuid> item_id);

struct OpenedAttachment {
    std::string filename;
    common::SecretBytes plaintext;
};

// Downloads, checks and opens every chunk of the attachment. The binding is checked
// after the listing, around each chunk's download and once more at the end: a lock or
// a change of the configuration meanwhile stops the open (session_locked "Attachment
// download session changed"). The caller writes the plaintext only while the session
// of `binding.generation` still holds.
boost::asio::awaitable<CoreResult<OpenedAttachment>> open_attachment(const Context& context,
                                                                     const DownloadBinding& binding,
                                                                     common::Uuid attachment_id);

// ---- Raw relays of sealed data and metadata

boost::asio::awaitable<CoreResult<sync_protocol::CreateAttachmentResponse>> create_attachment(
    const Context& context, sync_protocol::CreateAttachmentRequest request);
boost::asio::awaitable<CoreResult<void>> upload_chunk(const Context& context,
                                                      common::Uuid attachment_id,
                                                      std::int32_t index,
                                                      std::vector<std::uint8_t> chunk);
// Uploads the already sealed file at `encrypted_path` in pieces of `chunk_size` bytes
// (1 MiB when none is given, never below 64 KiB), skipping the pieces the service says
// it holds, then commits; answers the status after the commit.
boost::asio::awaitable<CoreResult<sync_protocol::AttachmentStatus>> upload_file(
    const Context& context, common::Uuid attachment_id, std::string encrypted_path,
    std::optional<std::uint64_t> chunk_size);
boost::asio::awaitable<CoreResult<sync_protocol::AttachmentStatus>> attachment_status(
    const Context& context, common::Uuid attachment_id);
boost::asio::awaitable<CoreResult<void>> commit_attachment(const Context& context,
                                                           common::Uuid attachment_id);
boost::asio::awaitable<CoreResult<std::vector<sync_protocol::AttachmentInfo>>> list_attachments(
    const Context& context, std::optional<common::Uuid> item_id);
boost::asio::awaitable<CoreResult<std::vector<std::uint8_t>>> download_chunk(
    const Context& context, common::Uuid attachment_id, std::int32_t index);
// Downloads every chunk the status counts, unopened, into the private file at
// `output_path`, which takes that name only once every chunk is in; answers the status.
boost::asio::awaitable<CoreResult<sync_protocol::AttachmentStatus>> download_file(
    const Context& context, common::Uuid attachment_id, std::string output_path);
boost::asio::awaitable<CoreResult<void>> remove_attachment(const Context& context,
                                                           common::Uuid attachment_id);

}  // namespace corvane::core::attachments
