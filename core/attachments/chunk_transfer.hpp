// Moving the chunks of a sealed attachment: several on the wire at once, in one batch of
// the transport on the calling thread, while a helper thread seals the next ones ahead of
// the upload, or opens those that came in during the download, so that the cipher and
// the wire work at the same time. Both block: they run on the blocking pool, and hold one
// of its threads however many chunks are in flight.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "core/attachments/context.hpp"
#include "core/attachments/files.hpp"
#include "core/attachments/sealing.hpp"
#include "core/core_error.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::core::attachments {

// The most chunks on the wire at once.
inline constexpr std::size_t kChunksInFlight = 3;

// Each chunk's request keeps the application transport's whole time-out, and chunks sent
// at once share the link: so the first chunk goes alone, and after it as many go at once
// as leave each of them, at the first one's pace, within half the time-out (at least
// one, at most kChunksInFlight).
std::size_t chunks_in_flight(std::chrono::nanoseconds first_chunk);

// Seals every chunk of `sealed`, bound to the id the service gave it, and uploads it; the
// first failure ends the upload, and the chunks still on the wire are dropped. With a
// `file`, each chunk's piece is read from it just before it is sealed (so no copy of the
// whole file is held); a file that has become shorter fails the upload.
CoreResult<void> send_chunks(const Context& context, const common::Uuid& attachment_id,
                             const SealedUpload& sealed, const PlaintextFile* file = nullptr);

// Downloads and opens every chunk of `record` into a plaintext of the record's size (at
// most 25 MiB, as its shape was checked), with `key`. The binding is checked before each
// chunk is asked for and as each one comes in: a lock or a change of the configuration
// stops the download (session_locked "Attachment download session changed"), and nothing
// more is asked for.
CoreResult<common::SecretBytes> receive_chunks(const Context& context,
                                               const DownloadBinding& binding,
                                               const sync_protocol::AttachmentInfo& record,
                                               const AttachmentKey& key);

}  // namespace corvane::core::attachments
