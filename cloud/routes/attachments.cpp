/*
 * Stores an account's attachments as one metadata row plus numbered chunks, whose bytes lie in
 * files beside a database on disk or in the rows of one in memory. A client creates a pending
 * attachment, uploads chunks 0 to chunk_count - 1 in whatever order it likes, then commits, after
 * which no chunk is accepted. The handlers that take an attachment id first look it up together
 * with the caller's account, and all of them share the service's one connection. Files and rows
 * are kept in step by order: a file is written before the row that names it and deleted after that
 * row is gone, so an interruption in between leaves an unnamed file. The sweep drops pending
 * attachments past their time and then clears such files.
 */
#include "cloud/routes/attachments.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cloud/answers.hpp"
#include "cloud/chunk_files.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "common/log.hpp"
#include "sync_protocol/attachment_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// Step 1 of the family's tables; it cannot change once shipped (data folders
// depend on it). Ids are the 16 UUID bytes; a chunk keeps its size beside its
// bytes so that the quota is summed without reading them. Removing an account
// removes its attachments, and removing an attachment its chunks.
constexpr const char* kAttachmentsSchema[] = {
    R"sql(
CREATE TABLE attachments(
    id BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    item_id BLOB NOT NULL,
    filename_encrypted BLOB NOT NULL,
    size_bytes INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL,
    enc_attachment_key BLOB NOT NULL,
    mime_type_hint TEXT,
    created_at TEXT NOT NULL,
    created_ms INTEGER NOT NULL,
    committed_at TEXT);
CREATE INDEX attachments_by_account ON attachments(account_id, item_id);
CREATE INDEX attachments_uncommitted ON attachments(created_ms) WHERE committed_at IS NULL;
CREATE TABLE attachment_chunks(
    attachment_id BLOB NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
    idx INTEGER NOT NULL,
    size INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(attachment_id, idx)) WITHOUT ROWID;
)sql",
    // Step 2: a chunk of a service with its state on disk keeps its bytes in the
    // file of the chunk folder that `file` names, and `data` is empty; a chunk
    // with no `file` has its bytes in `data`.
    R"sql(
ALTER TABLE attachment_chunks ADD COLUMN file TEXT;
)sql",
};

// A sealed name or key larger than this is no name or key a client makes.
constexpr std::size_t kMaxSealedMetadataBytes = 4096;
// Counted in bytes, and checked only when the request gives a hint at all.
constexpr std::size_t kMaxMimeTypeBytes = 255;

// read_info reads these columns by position, so a change of order or a new column here must be
// matched there. The text ends in a space because the callers append their WHERE clause by joining
// string literals.
#define ATTACHMENT_SELECT                                               \
    "SELECT id, item_id, filename_encrypted, size_bytes, chunk_count, " \
    "enc_attachment_key, mime_type_hint, created_at, committed_at FROM attachments "

// Turns the current row of an ATTACHMENT_SELECT statement into the wire form. A stored id or time
// that does not parse is an error for the whole read, not a skipped field.
DbResult<wire::AttachmentInfo> read_info(const Statement& s) {
    wire::AttachmentInfo info;
    auto id = s.uuid(0);
    auto item = s.uuid(1);
    if (!id || !item) return std::unexpected(DbError{"a stored attachment's id does not read"});
    info.id = *id;
    info.item_id = *item;
    info.filename_encrypted = s.blob(2);
    info.size_bytes = s.int64(3);
    info.chunk_count = static_cast<std::int32_t>(s.int64(4));
    info.enc_attachment_key = s.blob(5);
    info.mime_type_hint = s.optional_text(6);
    auto created = s.time(7);
    if (!created) return std::unexpected(std::move(created.error()));
    info.created_at = *created;
    auto committed = s.optional_time(8);
    if (!committed) return std::unexpected(std::move(committed.error()));
    info.committed_at = *committed;
    // The status has no column of its own: it follows from committed_at, so the two cannot
    // disagree.
    info.status = std::string(info.committed_at ? kAttachmentCommitted : kAttachmentPending);
    return info;
}

// The attachment of this account with that id; none for another account's.
DbResult<std::optional<wire::AttachmentInfo>> find(Connection& db, std::int64_t account,
                                                   const common::Uuid& id) {
    // The account is part of the condition, so an id of another account looks exactly like an
    // unknown one and the handlers answer 404 for both.
    auto s = db.prepare(ATTACHMENT_SELECT "WHERE id = ?1 AND account_id = ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    CLOUD_TRY((*s)->bind(2, account));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<wire::AttachmentInfo>();
    auto info = read_info(**s);
    if (!info) return std::unexpected(std::move(info.error()));
    return std::optional(std::move(*info));
}

// Gives the indexes in ascending order, and an empty list when nothing has been uploaded yet. The
// commit relies on the length, the client on the values.
DbResult<std::vector<std::int32_t>> chunk_indexes(Connection& db, const common::Uuid& id) {
    auto s = db.prepare("SELECT idx FROM attachment_chunks WHERE attachment_id = ?1 ORDER BY idx");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    std::vector<std::int32_t> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        out.push_back(static_cast<std::int32_t>((*s)->int64(0)));
    }
    return out;
}

// Pending attachments count as well as committed ones, so creating many without uploading still
// reaches the limit.
DbResult<std::int64_t> count_attachments(Connection& db, std::int64_t account) {
    auto s = db.prepare("SELECT count(*) FROM attachments WHERE account_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A count(*) without GROUP BY yields exactly one row even for an empty table, so the row flag
    // needs no check.
    return (*s)->int64(0);
}

// Sums the size column over the account's chunks, those of pending attachments included. The
// stated size_bytes of an attachment plays no part; only what was really uploaded counts.
DbResult<std::int64_t> stored_bytes(Connection& db, std::int64_t account) {
    // SUM over no rows is NULL in SQL; COALESCE turns that into 0 for an account without chunks.
    auto s = db.prepare(
        "SELECT COALESCE(SUM(c.size), 0) FROM attachment_chunks c "
        "JOIN attachments a ON a.id = c.attachment_id WHERE a.account_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return (*s)->int64(0);
}

// Chunks go to files beside a database on disk; a database in memory keeps them
// in its rows.
std::optional<ChunkFiles> chunk_files(Service& service) {
    // An empty path stands for a database in memory. Callers take the missing ChunkFiles as the
    // sign to keep bytes in the data column.
    const std::filesystem::path& database = service.store().path();
    if (database.empty()) return std::nullopt;
    return ChunkFiles(database.parent_path() / kChunkFolder, service.injected_file_errno());
}

// What a chunk row says about its bytes without loading them. With no file, the bytes are in the
// row's data column.
struct StoredChunk {
    std::int32_t index = 0;
    std::int64_t size = 0;
    std::optional<std::string> file;
};

// Expects the columns idx, size, file in that order; both statements that feed it must keep to it.
StoredChunk read_stored(const Statement& s) {
    return StoredChunk{.index = static_cast<std::int32_t>(s.int64(0)),
                       .size = s.int64(1),
                       .file = s.optional_text(2)};
}

// A stored chunk; none when it is not stored.
DbResult<std::optional<StoredChunk>> stored_chunk(Connection& db, const common::Uuid& id,
                                                  std::int32_t index) {
    // The data column is left out on purpose of the reading here: the upload needs only the old
    // size and file name, not up to a whole chunk of bytes.
    auto s = db.prepare(
        "SELECT idx, size, file FROM attachment_chunks WHERE attachment_id = ?1 AND idx = ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    CLOUD_TRY((*s)->bind(2, std::int64_t{index}));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<StoredChunk>();
    return std::optional(read_stored(**s));
}

// The chunks of an attachment that are kept in files.
DbResult<std::vector<StoredChunk>> chunks_in_files(Connection& db, const common::Uuid& id) {
    // The condition on file guarantees that each returned chunk has a name, which is why the
    // callers dereference it without a check.
    auto s = db.prepare(
        "SELECT idx, size, file FROM attachment_chunks "
        "WHERE attachment_id = ?1 AND file IS NOT NULL ORDER BY idx");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    std::vector<StoredChunk> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        out.push_back(read_stored(**s));
    }
    return out;
}

// Deletes the row only. The caller must have the file name at hand beforehand and remove the file
// itself, since the row was what held the name.
DbResult<> forget_chunk(Connection& db, const common::Uuid& id, std::int32_t index) {
    auto s = db.prepare("DELETE FROM attachment_chunks WHERE attachment_id = ?1 AND idx = ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    CLOUD_TRY((*s)->bind(2, std::int64_t{index}));
    return (*s)->run();
}

// Every file a chunk row names.
DbResult<std::set<std::string, std::less<>>> referenced_files(Connection& db) {
    // Covers all accounts, because the chunk folder is shared by them; a list for one account
    // would make the others' files look unused.
    auto s = db.prepare("SELECT file FROM attachment_chunks WHERE file IS NOT NULL");
    if (!s) return std::unexpected(std::move(s.error()));
    std::set<std::string, std::less<>> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        out.insert((*s)->text(0));
    }
    return out;
}

// Takes the index list by value so that the handlers can move theirs in.
wire::AttachmentStatus status_of(const wire::AttachmentInfo& info,
                                 std::vector<std::int32_t> uploaded) {
    return wire::AttachmentStatus{.id = info.id,
                                  .status = info.status,
                                  .uploaded_chunks = std::move(uploaded),
                                  .chunk_count = info.chunk_count};
}

// Lowers the database's flush level to NORMAL while it lives; every other write
// of the service keeps FULL.
class RelaxedSync {
public:
    // SQLite does not change the synchronous level inside a transaction, so this object has to be
    // made before one begins. If lowering fails the upload still goes on, only with the slower and
    // stricter flush.
    explicit RelaxedSync(Connection& db) : db_(db) {
        if (!db_.exec("PRAGMA synchronous = NORMAL"))
            common::log_warn("cloud: the flush level stays FULL for a chunk");
    }
    // Runs on every way out of the upload, refusals included. A destructor has no result to
    // return, so a failure can only be logged.
    ~RelaxedSync() {
        if (!db_.exec("PRAGMA synchronous = FULL"))
            common::log_error("cloud: the flush level could not be set back to FULL");
    }
    // A copy would set the level back to FULL when it died, while the first object still counted
    // on NORMAL.
    RelaxedSync(const RelaxedSync&) = delete;
    RelaxedSync& operator=(const RelaxedSync&) = delete;

private:
    // Only a reference: the connection must outlive this object, whose destructor uses it.
    Connection& db_;
};

// Used both when the id is unknown and when it belongs to another account, so the answer does not
// tell the two apart.
HttpResponse not_found() { return message_answer(404, "Attachment not found"); }

// Shared by creation, which tests the stated size, and by the upload, which tests the real one.
HttpResponse quota_exceeded() { return message_answer(413, "Attachment storage quota exceeded"); }

// Checks the request from the cheapest test to those that need the database, then inserts a row
// with committed_at NULL, which makes the attachment pending. No chunk row or file is made here.
HttpResponse on_create_attachment(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    const ServiceOptions& options = service.options();
    HttpResponse refusal;
    auto body = read_body<wire::CreateAttachmentRequest>(call.request, refusal);
    if (!body) return refusal;
    if (body->size_bytes < 0) return message_answer(400, "size_bytes must not be negative");
    // Zero is allowed: such an attachment accepts no chunk, as no index is in range, and can be
    // committed at once because zero chunks are expected.
    if (body->chunk_count < 0) return message_answer(400, "chunk_count must not be negative");
    if (body->chunk_count > options.max_attachment_chunks)
        return message_answer(413, "An attachment may have at most " +
                                       std::to_string(options.max_attachment_chunks) + " chunks");
    if (body->filename_encrypted.empty() || body->enc_attachment_key.empty())
        return message_answer(400, "Sealed name and key must not be empty");
    if (body->filename_encrypted.size() > kMaxSealedMetadataBytes ||
        body->enc_attachment_key.size() > kMaxSealedMetadataBytes ||
        (body->mime_type_hint && body->mime_type_hint->size() > kMaxMimeTypeBytes))
        return message_answer(400, "Attachment metadata is too large");

    Connection& db = service.store().connection();
    auto count = count_attachments(db, bearer.account_id);
    if (!count) return storage_failure("attachment create", count.error());
    // With a limit of 100, the account that has 99 may create one more and the one that has 100
    // may not.
    if (*count >= options.max_attachments_per_account)
        return message_answer(413, "Too many attachments");
    // The sealed chunks are larger than the plaintext they hold, so a stated
    // size that does not fit what is left can never be uploaded.
    auto used = stored_bytes(db, bearer.account_id);
    if (!used) return storage_failure("attachment create", used.error());
    // Subtracting from the quota instead of adding to the use avoids an overflow when the client
    // states a huge size. With a quota of 1000 and 900 used, 100 passes and 101 is refused.
    // Nothing is reserved by this, so several pending attachments may each pass; the upload checks
    // the quota again against real sizes.
    if (body->size_bytes > options.attachment_quota_bytes - *used) return quota_exceeded();

    const common::Uuid id = common::Uuid::new_v4();
    // One reading of the clock fills both created_at, which is shown to clients, and created_ms,
    // which the list sorts by and the sweep compares.
    const common::Timestamp at = service.now();
    auto s = db.prepare(
        "INSERT INTO attachments(id, account_id, item_id, filename_encrypted, size_bytes, "
        "chunk_count, enc_attachment_key, mime_type_hint, created_at, created_ms, committed_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL)");
    if (!s) return storage_failure("attachment create", s.error());
    // The steps run in a lambda because CLOUD_TRY returns a database error from the function
    // around it, and the handler itself returns an HttpResponse. The other handlers do the same.
    const auto bound = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->bind(2, bearer.account_id));
        CLOUD_TRY((*s)->bind_uuid(3, body->item_id));
        CLOUD_TRY((*s)->bind_blob(4, body->filename_encrypted));
        CLOUD_TRY((*s)->bind(5, body->size_bytes));
        CLOUD_TRY((*s)->bind(6, std::int64_t{body->chunk_count}));
        CLOUD_TRY((*s)->bind_blob(7, body->enc_attachment_key));
        CLOUD_TRY((*s)->bind_optional(8, body->mime_type_hint));
        CLOUD_TRY((*s)->bind(9, std::string_view(common::format_rfc3339_z(at))));
        CLOUD_TRY((*s)->bind(10, at.unix_millis()));
        return (*s)->run();
    }();
    if (!bound) return storage_failure("attachment create", bound.error());
    // The chunk size sent here is the same option that the upload enforces, so a client that
    // follows it is not refused for an oversized chunk.
    return json_answer(
        201,
        common::json::write(wire::CreateAttachmentResponse{
            .attachment_id = id,
            .upload_chunk_size = static_cast<std::int32_t>(options.max_attachment_chunk_bytes)}));
}

// Stores one chunk, new or sent again. The checks come first, then the file, then the row and the
// commit of the transaction, and last the removal of a replaced file.
HttpResponse on_upload_chunk(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    const ServiceOptions& options = service.options();
    const common::Uuid& id = call.ids[0];
    const std::int32_t index = call.numbers[0];
    const std::string& bytes = call.request.body;
    Connection& db = service.store().connection();
    auto found = find(db, bearer.account_id, id);
    if (!found) return storage_failure("chunk upload", found.error());
    if (!*found) return not_found();
    // A committed attachment is final: replacing a chunk now would change content that was already
    // declared complete.
    if ((*found)->committed_at) return message_answer(409, "Attachment is already committed");
    // The commit counts rows instead of comparing indexes, and that is valid only because no index
    // outside this range gets stored. For a chunk_count of 3, the indexes 0, 1 and 2 are accepted.
    if (index < 0 || index >= (*found)->chunk_count)
        return message_answer(400, "Chunk index out of range");
    if (bytes.size() > options.max_attachment_chunk_bytes)
        return message_answer(413, "A chunk may hold at most " +
                                       std::to_string(options.max_attachment_chunk_bytes) +
                                       " bytes");

    // A chunk is written without its own flush to the disk: the commit's flush
    // (of the chunk's file, or later in the same log) makes it durable, and a
    // chunk lost to a crash before that makes the commit refuse ("missing
    // chunks") rather than commit an attachment without it. A kill of the service
    // takes nothing the system has been handed.
    const RelaxedSync relaxed(db);
    auto transaction = Transaction::begin(db);
    if (!transaction) return storage_failure("chunk upload", transaction.error());
    // A chunk sent again replaces the one stored: only the difference counts.
    auto used = stored_bytes(db, bearer.account_id);
    if (!used) return storage_failure("chunk upload", used.error());
    // Must be read before the row is replaced, as the replacement overwrites the old size and the
    // name of the old file.
    auto previous = stored_chunk(db, id, index);
    if (!previous) return storage_failure("chunk upload", previous.error());
    // With 900 bytes used, an old chunk of 300 and a new one of 350, the account would hold 950. A
    // chunk not stored before subtracts nothing.
    const std::int64_t after =
        *used - (*previous ? (*previous)->size : 0) + static_cast<std::int64_t>(bytes.size());
    if (after > options.attachment_quota_bytes) return quota_exceeded();
    // Separate from the account's quota: the service itself may decline the bytes, and its answer
    // is passed on unchanged.
    if (auto full = service.storage_refusal(bytes.size())) return *full;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    const std::optional<ChunkFiles> files = chunk_files(service);
    std::optional<std::string> file;
    if (files) {
        // The file comes before its row. Stopped in between, this leaves a file without a row,
        // which the sweep removes; the other order could leave a row that names no file.
        auto written = files->write(data);
        if (!written) return storage_failure("chunk upload", written.error());
        file = std::move(*written);
    }
    // The primary key is the attachment and the index, so REPLACE swaps the old row for the new
    // one and a repeated upload never yields two rows for one index.
    auto s = db.prepare(
        "INSERT OR REPLACE INTO attachment_chunks(attachment_id, idx, size, data, file) "
        "VALUES(?1, ?2, ?3, ?4, ?5)");
    const auto stored = [&]() -> DbResult<> {
        // The failed prepare is reported from inside the lambda so that it, too, reaches the
        // cleanup below; by now the file may already be written.
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->bind(2, std::int64_t{index}));
        CLOUD_TRY((*s)->bind(3, static_cast<std::int64_t>(bytes.size())));
        // With the bytes in a file, the data column gets an empty blob, so they are not stored
        // twice.
        CLOUD_TRY((*s)->bind_blob(4, file ? std::span<const std::uint8_t>() : data));
        CLOUD_TRY((*s)->bind_optional(5, file));
        CLOUD_TRY((*s)->run());
        // The commit belongs to the guarded steps: if it fails, the new file is removed like after
        // a failed insert, and the replaced chunk's file is still untouched.
        return transaction->commit();
    }();
    if (!stored) {
        if (file) files->remove(*file);  // no row names it
        return storage_failure("chunk upload", stored.error());
    }
    // The replaced chunk's file; no row names it any more.
    if (files && *previous && (*previous)->file) files->remove(*(*previous)->file);
    return no_content();
}

// Serves a chunk from wherever its row says the bytes are. The attachment does not have to be
// committed.
HttpResponse on_download_chunk(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    const common::Uuid& id = call.ids[0];
    Connection& db = service.store().connection();
    auto found = find(db, bearer.account_id, id);
    if (!found) return storage_failure("chunk download", found.error());
    if (!*found) return not_found();
    auto s = db.prepare(
        "SELECT size, file, data FROM attachment_chunks WHERE attachment_id = ?1 AND idx = ?2");
    if (!s) return storage_failure("chunk download", s.error());
    const auto bound = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, id));
        // The index is not checked against chunk_count; one out of range matches no row and ends
        // in the 404 for a missing chunk.
        return (*s)->bind(2, std::int64_t{call.numbers[0]});
    }();
    if (!bound) return storage_failure("chunk download", bound.error());
    auto row = (*s)->step();
    if (!row) return storage_failure("chunk download", row.error());
    if (!*row) return message_answer(404, "Chunk not found");
    HttpResponse answer;
    answer.status = 200;
    answer.content_type = "application/octet-stream";
    // The row decides, not the kind of service: rows from before the file column was added have no
    // file and are still served from data.
    if (const auto file = (*s)->optional_text(1)) {
        const std::optional<ChunkFiles> files = chunk_files(service);
        if (!files)
            return storage_failure("chunk download", DbError{"chunk file without a data folder"});
        auto bytes = files->read(*file, (*s)->int64(0));
        if (!bytes) return storage_failure("chunk download", bytes.error());
        answer.body = std::move(*bytes);
        return answer;
    }
    // The view refers to the statement's current row, so the bytes are copied into the answer
    // while the statement is still alive.
    const auto data = (*s)->blob_view(2);
    answer.body.assign(reinterpret_cast<const char*>(data.data()), data.size());
    return answer;
}

// Before an attachment is committed its chunk files are made durable; a chunk
// whose file a power cut took (missing, or cut short) is forgotten, so the
// commit finds it missing and the client sends it again.
DbResult<> flush_chunk_files(Service& service, const common::Uuid& id) {
    // Without a chunk folder the bytes are in the database, and the commit's own write takes care
    // of them.
    const std::optional<ChunkFiles> files = chunk_files(service);
    if (!files) return {};
    Connection& db = service.store().connection();
    auto chunks = chunks_in_files(db, id);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    if (chunks->empty()) return {};
    for (const StoredChunk& chunk : *chunks) {
        // Two results in one: an error stops the commit, while a false value means only that this
        // chunk's file is missing or not of the stored size. The loop then goes on, so one commit
        // attempt finds all the lost chunks.
        auto flushed = files->flush(*chunk.file, chunk.size);
        if (!flushed) return std::unexpected(std::move(flushed.error()));
        if (*flushed) continue;
        common::log_warn("cloud: chunk " + std::to_string(chunk.index) +
                         " of an attachment lost its file; it must be sent again");
        // The row goes first. Were the file removed first and the deletion then failed, the row
        // would still count as an uploaded chunk.
        CLOUD_TRY(forget_chunk(db, id, chunk.index));
        files->remove(*chunk.file);
    }
    // On POSIX systems flushing a file does not make its directory entry durable, so the folder is
    // flushed as well, once after all the files.
    return files->flush_folder();
}

// Flushes the chunk files, checks that all chunks are there, and only then sets committed_at.
// Repeating it on a committed attachment skips all this and answers 200 with the same status, so a
// client that lost the first answer can simply ask again.
HttpResponse on_commit_attachment(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    const common::Uuid& id = call.ids[0];
    Connection& db = service.store().connection();
    auto found = find(db, bearer.account_id, id);
    if (!found) return storage_failure("attachment commit", found.error());
    if (!*found) return not_found();
    wire::AttachmentInfo& info = **found;
    if (!info.committed_at) {
        if (auto flushed = flush_chunk_files(service, id); !flushed)
            return storage_failure("attachment commit", flushed.error());
    }
    // Read after the flush, which may have deleted rows of lost chunks; a list taken earlier would
    // still count them.
    auto uploaded = chunk_indexes(db, id);
    if (!uploaded) return storage_failure("attachment commit", uploaded.error());
    // With a chunk_count of 3 and the indexes 0 and 2 stored, two rows are found and the answer is
    // 409; the attachment stays pending and chunk 1 can still be sent.
    if (!info.committed_at) {
        // The indexes are unique and within the count, so all are in exactly
        // when there are as many as the count.
        if (static_cast<std::int64_t>(uploaded->size()) != info.chunk_count)
            return message_answer(409, "Attachment is missing chunks");
        const common::Timestamp at = service.now();
        auto s = db.prepare("UPDATE attachments SET committed_at = ?1 WHERE id = ?2");
        if (!s) return storage_failure("attachment commit", s.error());
        const auto updated = [&]() -> DbResult<> {
            CLOUD_TRY((*s)->bind(1, std::string_view(common::format_rfc3339_z(at))));
            CLOUD_TRY((*s)->bind_uuid(2, id));
            return (*s)->run();
        }();
        if (!updated) return storage_failure("attachment commit", updated.error());
        // The row is not read again, so the copy in memory is brought up to date by hand for the
        // answer.
        info.committed_at = at;
        info.status = std::string(kAttachmentCommitted);
    }
    return json_answer(200, common::json::write(status_of(info, std::move(*uploaded))));
}

// Lets a client resume an interrupted upload: a chunk_count of 4 with the uploaded indexes 0, 1
// and 3 means that only 2 is left to send.
HttpResponse on_attachment_status(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    Connection& db = service.store().connection();
    auto found = find(db, bearer.account_id, call.ids[0]);
    if (!found) return storage_failure("attachment status", found.error());
    if (!*found) return not_found();
    auto uploaded = chunk_indexes(db, call.ids[0]);
    if (!uploaded) return storage_failure("attachment status", uploaded.error());
    return json_answer(200, common::json::write(status_of(**found, std::move(*uploaded))));
}

// Lists pending and committed attachments alike, oldest first, for the whole account or for one
// item. No match gives an empty list, not a 404.
HttpResponse on_list_attachments(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    auto pairs = parse_query(call.request.query());
    if (!pairs) return message_answer(400, "Malformed query string");
    std::optional<common::Uuid> item;
    // Other keys are ignored. If item_id is repeated the last one counts, but a malformed one
    // anywhere refuses the request.
    for (const auto& [key, value] : *pairs) {
        if (key != "item_id") continue;
        auto id = common::Uuid::parse(value);
        if (!id) return message_answer(400, "item_id must be a UUID");
        item = *id;
    }
    Connection& db = service.store().connection();
    // Creation times can be equal to the millisecond, so rowid settles the order. Only the first
    // form has a second parameter, which is why the binding below depends on item too.
    auto s = item
                 ? db.prepare(ATTACHMENT_SELECT
                              "WHERE account_id = ?1 AND item_id = ?2 ORDER BY created_ms, rowid")
                 : db.prepare(ATTACHMENT_SELECT "WHERE account_id = ?1 ORDER BY created_ms, rowid");
    if (!s) return storage_failure("attachment list", s.error());
    const auto bound = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind(1, bearer.account_id));
        if (item) CLOUD_TRY((*s)->bind_uuid(2, *item));
        return {};
    }();
    if (!bound) return storage_failure("attachment list", bound.error());
    std::vector<wire::AttachmentInfo> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return storage_failure("attachment list", row.error());
        if (!*row) break;
        // One unreadable row fails the whole list, so the client does not take a shortened list
        // for a complete one.
        auto info = read_info(**s);
        if (!info) return storage_failure("attachment list", info.error());
        out.push_back(std::move(*info));
    }
    return json_answer(200, common::json::write(out));
}

// Removes an attachment in whatever state it is, pending or committed, with its chunk rows and
// files.
HttpResponse on_remove_attachment(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    Connection& db = service.store().connection();
    auto found = find(db, bearer.account_id, call.ids[0]);
    if (!found) return storage_failure("attachment delete", found.error());
    if (!*found) return not_found();
    // The names have to be collected now: deleting the attachment cascades to its chunk rows, and
    // the names are gone with them.
    auto chunks = chunks_in_files(db, call.ids[0]);
    if (!chunks) return storage_failure("attachment delete", chunks.error());
    auto s = db.prepare("DELETE FROM attachments WHERE id = ?1 AND account_id = ?2");
    if (!s) return storage_failure("attachment delete", s.error());
    const auto removed = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, call.ids[0]));
        CLOUD_TRY((*s)->bind(2, bearer.account_id));
        return (*s)->run();
    }();
    if (!removed) return storage_failure("attachment delete", removed.error());
    // SQLite's change count leaves out rows deleted by a cascade, so it speaks of the attachment
    // row alone. Zero means that there was no such row left to delete.
    if (db.changes() == 0) return not_found();
    // Files go only after the deletion has succeeded; otherwise a failed one would leave an
    // attachment whose chunks cannot be read.
    if (const std::optional<ChunkFiles> files = chunk_files(service))
        for (const StoredChunk& chunk : *chunks) files->remove(*chunk.file);
    return no_content();
}

// Files no chunk row names: of attachments removed with their account, or
// written by an upload that a kill cut off before its row.
void remove_unnamed_chunk_files(Service& service) {
    const std::optional<ChunkFiles> files = chunk_files(service);
    if (!files) return;
    auto named = referenced_files(service.store().connection());
    // Going on without the full set of names would treat files still in use as unused and delete
    // them, so a failed query ends the sweep here.
    if (!named) {
        common::log_warn("cloud: chunk files not swept: " + named.error().message);
        return;
    }
    if (const std::size_t removed = files->remove_all_but(*named); removed > 0)
        common::log_info("cloud: removed " + std::to_string(removed) + " unused chunk files");
}

// Uploads never committed within their time are given up: their chunks would
// otherwise hold the account's quota for good.
void sweep_uncommitted(Service& service, common::Timestamp now) {
    // Expired rows are deleted first, their chunk rows following by cascade, so that the file
    // sweep at the end finds their files unnamed. Errors are only logged, as there is no request
    // to answer.
    Connection& db = service.store().connection();
    // The partial index on created_ms holds just the uncommitted rows, so this need not scan the
    // committed ones. Age counts from creation; a recent chunk does not extend it.
    auto s = db.prepare("DELETE FROM attachments WHERE committed_at IS NULL AND created_ms <= ?1");
    if (!s) {
        common::log_warn("cloud: uncommitted attachments not removed: " + s.error().message);
        return;
    }
    // The lifetime is in seconds and created_ms in milliseconds. A lifetime of 3600 puts the limit
    // 3,600,000 ms before now, and a row created exactly then is removed too.
    const std::int64_t before =
        now.unix_millis() - service.options().pending_attachment_ttl.count() * 1000;
    const auto removed = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind(1, before));
        return (*s)->run();
    }();
    // A failed deletion does not stop the file sweep, which also has files from other causes to
    // clear.
    if (!removed)
        common::log_warn("cloud: uncommitted attachments not removed: " + removed.error().message);
    remove_unnamed_chunk_files(service);
}

}  // namespace

// Hands the router the handlers, the schema steps and the sweep. All routes require
// Access::Bearer, and the handlers dereference call.bearer without a check on that ground. The
// table is static so that it outlives this call, since the returned family may refer to it.
RouteFamily attachments_family() {
    static constexpr RouteSpec kRoutes[] = {
        {Route::CreateAttachment, Access::Bearer, on_create_attachment},
        {Route::ListAttachments, Access::Bearer, on_list_attachments},
        {Route::UploadAttachmentChunk, Access::Bearer, on_upload_chunk},
        {Route::DownloadAttachmentChunk, Access::Bearer, on_download_chunk},
        {Route::CommitAttachment, Access::Bearer, on_commit_attachment},
        {Route::AttachmentStatus, Access::Bearer, on_attachment_status},
        {Route::RemoveAttachment, Access::Bearer, on_remove_attachment},
    };
    return RouteFamily{.name = "attachments",
                       .routes = kRoutes,
                       .schema = kAttachmentsSchema,
                       .sweep = sweep_uncommitted};
}

}  // namespace corvane::cloud::routes
