/*
 * Uploads files as sealed attachments, lists those that open under the vault key, and opens one of
 * them. Each of the three coroutines first gets the vault key from the session, then sends
 * blocking work to the pool and returns the first failure that matters to it. An upload seals the
 * record, creates the attachment, and only then seals the chunks, because they are bound to the id
 * the service answers with. Listing and opening compare the service's record with what was sealed
 * beside the name before they use it. Opening also checks its binding after the waits, as the
 * session may change meanwhile.
 */
#include "core/attachments/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "core/attachments/chunk_transfer.hpp"
#include "core/attachments/files.hpp"
#include "core/rest/attachments.hpp"

namespace corvane::core::attachments {

namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

// The limit as text for the two "File too large" messages, made once.
const std::string kMaxText = std::to_string(kMaxAttachmentPlainBytes);

// What an upload sends its chunks from: the sealed record, and the file each chunk's piece
// is read from, or, for a file that is not a regular one, its content read whole.
struct UploadSource {
    // Holds the sealed name and key and the counts the chunks are cut by; for a file read whole it
    // also carries the content.
    SealedUpload sealed;
    // Set for a regular file. When it is empty, send_chunks gets a null pointer and takes the
    // pieces from the sealed record instead.
    std::optional<PlaintextFile> file;
};

// Steps from the file's metadata to the sealed record, on the blocking pool.
CoreResult<UploadSource> read_and_seal(const std::string& path, const std::string& name,
                                       const common::Uuid& item_id,
                                       const crypto::VaultKey& vault_key) {
    // The word struct is needed here, because stat is also the name of a function.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as a regular file below.
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(CoreError::invalid_argument("read metadata " + quoted_path(path) +
                                                           ": " + common::os_error_text(errno)));
    // Refuses by the reported size before anything is read. A file of exactly the limit passes:
    // with 25 MiB, 26214400 bytes go on and 26214401 do not. A device often reports 0 and gets
    // past this, which is why the whole read below has a limit of its own.
    if (info.st_size > kMaxAttachmentPlainBytes)
        return std::unexpected(
            CoreError::invalid_argument("File too large: " + std::to_string(info.st_size) +
                                        " bytes (max " + kMaxText + " bytes)"));
    // Takes the code as an argument instead of reading errno, which later calls may have
    // overwritten by the time the text is built.
    const auto read_failure = [&](int code) {
        return CoreError::invalid_argument("read " + quoted_path(path) + ": " +
                                           common::os_error_text(code));
    };
    // Only a regular file has a size that can be sealed before its content is read.
    if (S_ISREG(info.st_mode)) {
        // Read a chunk at a time as the chunks are sealed: no copy of the file is made.
        auto file = PlaintextFile::open(path);
        // Opening comes before sealing, so an unreadable file ends here with nothing sealed or
        // sent.
        if (!file) return std::unexpected(read_failure(file.error().code));
        // The size from stat is fixed in the record, and the pieces are cut by it. If the file
        // shrinks before it is sent, reading the missing piece fails the upload; bytes appended
        // later are not sent.
        auto sealed = seal_record(info.st_size, name, item_id, vault_key);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        return UploadSource{.sealed = std::move(*sealed), .file = std::move(*file)};
    }
    // A device or a folder has no size to go by: read it whole, up to the limit.
    auto plaintext = read_whole_file(path, static_cast<std::size_t>(kMaxAttachmentPlainBytes));
    // Tested before the plain read failure, since it has no system error to report. The real size
    // is unknown here, so the message says "more than" the limit.
    if (!plaintext && plaintext.error().too_large)
        return std::unexpected(CoreError::invalid_argument("File too large: more than " + kMaxText +
                                                           " bytes (max " + kMaxText + " bytes)"));
    if (!plaintext) return std::unexpected(read_failure(plaintext.error().code));
    // Hands the content over to the sealed record, which is where the chunks are cut from when
    // there is no file.
    auto sealed = seal(std::move(*plaintext), name, item_id, vault_key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return UploadSource{.sealed = std::move(*sealed), .file = std::nullopt};
}

// Seals and sends each chunk of a created attachment (bound to the id the service gave
// it), then the commit; the first failure ends it.
boost::asio::awaitable<CoreResult<void>> send_chunks_and_commit(const Context& context,
                                                                const common::Uuid& id,
                                                                const UploadSource& source) {
    const auto& cloud = context.cloud;
    // The lambda captures by reference, which works because this coroutine, and the caller
    // awaiting it, stay suspended until the pool is done. The source must therefore live in the
    // caller's frame.
    auto sent = co_await on_pool(context, [&] {
        return send_chunks(context, id, source.sealed, source.file ? &*source.file : nullptr);
    });
    // The commit follows only when send_chunks has counted every chunk as stored; an attachment
    // with a gap is not committed.
    if (!sent) co_return sent;
    co_return co_await on_pool(context, [&] {
        return rest::commit_attachment(context.transport, cloud.server_url, cloud.token.view(), id);
    });
}

}  // namespace

// The path and the hint are taken by value, so that the coroutine owns them across its
// suspensions. The context is a reference and must outlive the whole upload.
boost::asio::awaitable<CoreResult<UploadedAttachment>> upload_for_item(
    const Context& context, common::Uuid item_id, std::string plaintext_path,
    std::optional<std::string> mime_type_hint) {
    // Without a vault key the upload ends before it touches the file or the service.
    auto vault_key = require_vault_key(context.session);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
    // File names on disk may be any bytes, but the name is later shown and sent on as text, so one
    // that is not UTF-8 is refused instead of altered.
    const auto name = file_name_of(plaintext_path);
    if (!name || !common::is_valid_utf8(*name))
        co_return std::unexpected(
            CoreError::invalid_argument("invalid filename: " + plaintext_path));

    auto source = co_await on_pool(
        context, [&] { return read_and_seal(plaintext_path, *name, item_id, *vault_key); });
    if (!source) co_return std::unexpected(std::move(source.error()));
    // Points into source, which stays in this frame until the end; source must not be moved from
    // while this is in use.
    const SealedUpload* sealed = &source->sealed;
    const auto chunk_count = sealed->chunk_count;

    const auto& cloud = context.cloud;
    // The service gets the name and the key sealed, the sizes and the hint in the clear. The hint
    // is copied, because the result at the end still needs it.
    const sp::CreateAttachmentRequest body{.item_id = item_id,
                                           .filename_encrypted = sealed->filename_encrypted,
                                           .size_bytes = sealed->size_bytes,
                                           .chunk_count = chunk_count,
                                           .enc_attachment_key = sealed->enc_attachment_key,
                                           .mime_type_hint = mime_type_hint};
    auto created = co_await on_pool(context, [&] {
        return rest::create_attachment(context.transport, cloud.server_url, cloud.token.view(),
                                       body);
    });
    // There is no id yet, so there is nothing to remove.
    if (!created) co_return std::unexpected(std::move(created.error()));
    // Chosen by the service. It goes into the sealing of each chunk, so no chunk can be sealed
    // before this point.
    const common::Uuid id = created->attachment_id;

    auto sent = co_await send_chunks_and_commit(context, id, *source);
    // Reached by a failed chunk and by a failed commit alike; both would leave an unfinished
    // attachment behind.
    if (!sent) {
        auto removed = co_await on_pool(context, [&] {
            return rest::remove_attachment(context.transport, cloud.server_url, cloud.token.view(),
                                           id);
        });
        (void)removed;  // the upload's own failure is what the caller needs to hear
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return UploadedAttachment{.id = id,
                                 .size_bytes = sealed->size_bytes,
                                 .chunk_count = chunk_count,
                                 .filename = *name,
                                 .mime_type_hint = std::move(mime_type_hint)};
}

// One record that does not open costs only its own row; the listing as a whole fails only without
// a vault key or when the request itself fails.
boost::asio::awaitable<CoreResult<std::vector<NamedAttachment>>> list_decrypted(
    const Context& context, std::optional<common::Uuid> item_id) {
    auto vault_key = require_vault_key(context.session);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
    auto records = co_await list_attachments(context, item_id);
    if (!records) co_return std::unexpected(std::move(records.error()));

    std::vector<NamedAttachment> rows;
    // Not const, so that the strings can be moved into the rows.
    for (auto& record : *records) {
        // A record without a key can never be opened, so it is skipped without a warning.
        if (!record.enc_attachment_key) continue;
        const auto key = open_attachment_key(*vault_key, *record.enc_attachment_key);
        if (!key) {
            // The log gets the id and the reason, which is enough to find the record.
            common::log_warn("decrypt attachment_key for " + record.id.to_string() +
                             " failed: " + key.error().message());
            continue;
        }
        auto opened = open_record(*key, record.filename_encrypted);
        // Skipped silently, unlike a key that does not open or a record that fails the check.
        if (!opened) continue;
        // A record the service moved to another item or resized is not listed as if
        // it were what it claims.
        if (auto checked =
                check_record(*opened, record.item_id, record.size_bytes, record.chunk_count);
            !checked) {
            common::log_warn("attachment " + record.id.to_string() +
                             " left out: " + checked.error().message());
            continue;
        }
        // The item, the size and the chunk count have just been compared with the sealed record.
        // The hint, the status and the times are passed on as the service gave them. No chunk is
        // downloaded for the listing.
        rows.push_back(NamedAttachment{.id = record.id,
                                       .item_id = record.item_id,
                                       .filename = std::move(opened->filename),
                                       .size_bytes = record.size_bytes,
                                       .chunk_count = record.chunk_count,
                                       .mime_type_hint = std::move(record.mime_type_hint),
                                       .status = std::move(record.status),
                                       .created_at = record.created_at,
                                       .committed_at = record.committed_at});
    }
    co_return rows;
}

namespace {

// The service's record of one attachment, found in the list of all of them, checked
// against the format before anything of it is downloaded.
boost::asio::awaitable<CoreResult<sp::AttachmentInfo>> find_record(const Context& context,
                                                                   const DownloadBinding& binding,
                                                                   const common::Uuid& id) {
    // Asks for the attachments of all items, because only the attachment's id is known here, not
    // its item.
    auto records = co_await list_attachments(context, std::nullopt);
    if (!records) co_return std::unexpected(std::move(records.error()));
    // The session may have been locked during the request, so this comes before any of the answer
    // is used.
    if (auto held = binding.check(context); !held)
        co_return std::unexpected(std::move(held.error()));
    const auto found = std::find_if(records->begin(), records->end(),
                                    [&](const sp::AttachmentInfo& r) { return r.id == id; });
    if (found == records->end())
        co_return std::unexpected(
            CoreError::not_found("attachment " + id.to_string() + " not found"));
    // These two numbers later size the plaintext buffer and the chunk slots, so they must be
    // within the format's bounds before anything is allocated from them.
    if (auto shape = validate_download_shape(found->size_bytes, found->chunk_count); !shape)
        co_return std::unexpected(std::move(shape.error()));
    // Callers rely on this and dereference the key without testing it again.
    if (!found->enc_attachment_key)
        co_return std::unexpected(CoreError::other("attachment missing encryption key"));
    // The move is written out because the record is an element of a local list, which a return
    // would otherwise copy.
    co_return std::move(*found);
}

}  // namespace

// Goes from the cheap checks to the costly one: key, record and name must all hold before the
// first chunk is asked for.
boost::asio::awaitable<CoreResult<OpenedAttachment>> open_attachment(const Context& context,
                                                                     const DownloadBinding& binding,
                                                                     common::Uuid attachment_id) {
    auto vault_key = require_vault_key(context.session);
    if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
    auto record = co_await find_record(context, binding, attachment_id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The key is known to be present, as find_record refuses a record without one.
    const auto key = open_attachment_key(*vault_key, *record->enc_attachment_key);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Opening the name also yields the values check_record compares, so a record that was moved or
    // resized stops here, before the download.
    auto opened = open_record(*key, record->filename_encrypted);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (auto checked =
            check_record(*opened, record->item_id, record->size_bytes, record->chunk_count);
        !checked)
        co_return std::unexpected(std::move(checked.error()));
    // The record and the key are passed by reference and stay in this frame while the pool works.
    auto plaintext =
        co_await on_pool(context, [&] { return receive_chunks(context, binding, *record, *key); });
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    // The session can still end between the last chunk and the moment this coroutine resumes; the
    // plaintext is then dropped with the frame instead of returned.
    if (auto held = binding.check(context); !held)
        co_return std::unexpected(std::move(held.error()));
    // Both the name and the content are moved, so no second copy of the plaintext is made here.
    co_return OpenedAttachment{.filename = std::move(opened->filename),
                               .plaintext = std::move(*plaintext)};
}

}  // namespace corvane::core::attachments
