/*
 * Brings a vault database from the version it records up to kSchemaVersion by running SQL batches
 * in ascending order. run_migrations makes sure the schema_version table exists, reads the largest
 * version in it and hands each later step to run_migration_step. That function commits a step's
 * statements together with its version row, so an interrupted upgrade resumes after the last step
 * that was committed. ensure_lookup_indexes records no version and needs the sync_queue table, so
 * it has to come after the migrations.
 */
#include "storage/schema.hpp"

#include <array>
#include <string>

#include "common/log.hpp"
#include "storage/database.hpp"

namespace corvane::storage {
namespace {

// These texts are what every existing vault file ran; they cannot change
// without giving files of the same version different schemas.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS vault_items (
    id TEXT PRIMARY KEY NOT NULL,
    data BLOB NOT NULL,
    revision INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_vault_items_revision ON vault_items(revision);
CREATE INDEX IF NOT EXISTS idx_vault_items_updated ON vault_items(updated_at);
CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    data BLOB NOT NULL,
    created_at TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    size INTEGER NOT NULL,
    mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',
    enc_key BLOB NOT NULL,
    object_key TEXT,
    local_path TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_item ON attachments(item_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS favicon_cache (
    domain TEXT PRIMARY KEY NOT NULL,
    data BLOB,
    fetched_at TEXT NOT NULL
);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run of this batch would fail on a
// duplicate column; the recorded version is what prevents one. A NOT NULL column can only be added
// with a non-null default, which existing rows then read, here favorite = 0.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE vault_items ADD COLUMN folder_id TEXT;
ALTER TABLE vault_items ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_vault_items_folder ON vault_items(folder_id);
)sql";

// Takes the queue's rows with it, which is why run_migration_step counts them before this batch
// runs. kStep4 creates the table again, so a database that stops at version 3 has no sync_queue at
// all.
constexpr std::string_view kStep3 = R"sql(
DROP INDEX IF EXISTS idx_sync_queue_created;
DROP TABLE IF EXISTS sync_queue;
)sql";

// The queue comes back empty, with the same columns it had in kStep1. The two-column key of
// sync_conflicts lets one item hold several conflicts, provided their detected_at texts differ.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE vault_items ADD COLUMN server_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN server_revision INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    data BLOB NOT NULL,
    created_at TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE TABLE IF NOT EXISTS sync_conflicts (
    item_id TEXT NOT NULL,
    local_data BLOB NOT NULL,
    remote_data BLOB NOT NULL,
    detected_at TEXT NOT NULL,
    PRIMARY KEY (item_id, detected_at)
);
)sql";

// enc_item_key stays nullable because items stored before this step have none. In
// known_share_pubkeys only user_id is unique, so the table itself accepts two rows with the same
// email; keeping one row per address is left to the code that pins keys.
constexpr std::string_view kStep5 = R"sql(
ALTER TABLE vault_items ADD COLUMN enc_item_key BLOB;
CREATE TABLE IF NOT EXISTS known_share_pubkeys (
    user_id TEXT PRIMARY KEY NOT NULL,
    email TEXT,
    x25519_pk BLOB NOT NULL,
    ed25519_pk BLOB NOT NULL,
    fingerprint BLOB NOT NULL,
    first_seen_at TEXT NOT NULL,
    user_verified INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS password_breach_cache (
    password_hash TEXT PRIMARY KEY NOT NULL,
    breach_count INTEGER NOT NULL,
    checked_at TEXT NOT NULL
);
)sql";

// base_revision has no default, so changes queued before this step hold NULL there, and readers
// must allow for it.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE sync_queue ADD COLUMN enc_item_key BLOB;
ALTER TABLE sync_queue ADD COLUMN base_revision INTEGER;
ALTER TABLE sync_queue ADD COLUMN folder_id TEXT;
ALTER TABLE sync_queue ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
)sql";

// Both columns are nullable: a conflict recorded before this step has no value for either.
constexpr std::string_view kStep7 = R"sql(
ALTER TABLE sync_conflicts ADD COLUMN remote_enc_item_key BLOB;
ALTER TABLE sync_conflicts ADD COLUMN remote_revision INTEGER;
)sql";

constexpr std::string_view kStep8 = R"sql(
ALTER TABLE folders ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN sync_dirty INTEGER NOT NULL DEFAULT 0;
)sql";

// Conflicts already recorded get remote_metadata_complete = 0 together with 0 in remote_deleted
// and remote_favorite. The flag is what tells those filled-in defaults from values that were
// really stored.
constexpr std::string_view kStep9 = R"sql(
ALTER TABLE sync_conflicts ADD COLUMN remote_updated_at TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_conflicts ADD COLUMN remote_folder_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_favorite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_conflicts ADD COLUMN remote_metadata_complete INTEGER NOT NULL DEFAULT 0;
)sql";

// Plain CREATE, unlike the earlier steps: if item_versions already exists the step fails and is
// rolled back instead of adopting a table of unknown shape. item_id carries no foreign key, so a
// version can outlive its item's row. The index compares archived_at as text, so its order is the
// order in time only while the times share one format.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE item_versions (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL,
    data BLOB NOT NULL,
    enc_item_key BLOB,
    source_revision INTEGER NOT NULL,
    source_updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    folder_id TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    archived_at TEXT NOT NULL,
    reason TEXT NOT NULL,
    checksum_sha256 TEXT NOT NULL
);
CREATE INDEX idx_item_versions_item_time ON item_versions(item_id, archived_at DESC);
)sql";

// Step n sits at index n - 1. Too many entries do not compile, but too few leave empty views at
// the end: with kSchemaVersion raised to 11 and no new entry, run_migration_step(11) reports a
// missing step.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    kStep1, kStep2, kStep3, kStep4, kStep5, kStep6, kStep7, kStep8, kStep9, kStep10,
};

// The step that drops the old sync queue.
constexpr std::uint32_t kQueueDropStep = 3;

// Queued changes that dropping the old queue will lose; 0 when there is no
// such table.
std::expected<std::int64_t, StorageError> count_old_queue(Database& db) {
    // Counting rows of a missing table would be an error and would stop the migration, while
    // kStep3 itself accepts that the table is absent. So sqlite_master is asked first.
    auto exists = db.query_one(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_queue')",
        [](const Row& row) { return row.get_flag(0); });
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return 0;
    return db.query_one("SELECT count(*) FROM sync_queue",
                        [](const Row& row) { return row.get_int64(0); });
}

}  // namespace

// Version 1 reads kSteps[0] and version 10 reads kSteps[9]; 0 and 11 give an empty view, which
// callers must take as "no such step". The test for 0 also keeps version - 1 from wrapping around.
std::string_view migration_body(std::uint32_t version) {
    if (version == 0 || version > kSchemaVersion) return {};
    return kSteps[version - 1];
}

std::expected<std::uint32_t, StorageError> get_version(Database& db) {
    // MAX over an empty table still returns one row, holding NULL, hence the optional read. The
    // schema_version table must already exist.
    auto version = db.query_one("SELECT MAX(version) FROM schema_version",
                                [](const Row& row) { return row.get_optional_int64(0); });
    if (!version) return std::unexpected(version.error());
    const std::int64_t value = version->value_or(0);
    // Checked before narrowing: 4294967296 would otherwise become 0 and make a used vault look
    // like a new one.
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
        return std::unexpected(
            StorageError::database("schema version " + std::to_string(value) + " is out of range"));
    }
    return static_cast<std::uint32_t>(value);
}

// Adds a row instead of updating one, so the table keeps a row for each step applied here. The
// primary key refuses a version that is already recorded, and applied_at fills itself in.
std::expected<void, StorageError> set_version(Database& db, std::uint32_t version) {
    auto inserted = db.execute("INSERT INTO schema_version (version) VALUES (?1)", version);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

std::expected<void, StorageError> run_migration_step(Database& db, std::uint32_t version) {
    const std::string_view body = migration_body(version);
    if (body.empty()) {
        return std::unexpected(
            StorageError::database("no migration step " + std::to_string(version)));
    }
    // IMMEDIATE takes the write lock now, not at the first write. No other connection can then add
    // to the queue between the count and the drop, and a lock held elsewhere shows up before any
    // work is done.
    if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;

    std::int64_t dropped_changes = 0;
    // The lambda gathers each failure inside the transaction into one result, so a single rollback
    // below covers them all. Returning straight from the outer function here would leave the
    // transaction open.
    auto applied = [&]() -> std::expected<void, StorageError> {
        if (version == kQueueDropStep) {
            auto queued = count_old_queue(db);
            if (!queued) return std::unexpected(queued.error());
            dropped_changes = *queued;
        }
        if (auto ran = db.execute_batch(body); !ran) return ran;
        // Inside the same transaction as the batch: recorded separately, a crash in between would
        // make the next open run the step again.
        return set_version(db, version);
    }();
    if (!applied) {
        db.rollback_quietly();
        return applied;
    }
    if (auto committed = db.commit(); !committed) return committed;

    // Reported only after the commit, since a step that was rolled back has dropped nothing.
    if (dropped_changes > 0) {
        // The old queue's rows cannot be carried into the new one, so changes
        // that were never pushed are lost; say so where support can see it.
        common::log_warn("Migration to v" + std::to_string(version) + " dropped " +
                         std::to_string(dropped_changes) +
                         " queued sync changes that were never pushed");
    }
    common::log_info("Migrated to v" + std::to_string(version));
    return {};
}

std::expected<void, StorageError> run_migrations(Database& db) {
    // Comes first because get_version reads this table. On a database that already has it, the
    // statement changes nothing.
    if (auto created = db.execute_batch("CREATE TABLE IF NOT EXISTS schema_version ("
                                        "version INTEGER PRIMARY KEY, "
                                        "applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
        !created) {
        return created;
    }
    auto current = get_version(db);
    if (!current) return std::unexpected(current.error());
    // Tested before the loop, so no step touches a database with a larger version than this build
    // knows.
    if (*current > kSchemaVersion) {
        return std::unexpected(StorageError::schema_too_new(*current, kSchemaVersion));
    }
    if (*current == kSchemaVersion) return {};

    common::log_info("Migrating database from v" + std::to_string(*current) + " to v" +
                     std::to_string(kSchemaVersion));
    // From version 7 this runs 8, 9 and 10. If 9 fails, 8 stays committed and the next call starts
    // at 9.
    for (std::uint32_t step = *current + 1; step <= kSchemaVersion; ++step) {
        if (auto ran = run_migration_step(db, step); !ran) return ran;
    }
    return {};
}

std::expected<void, StorageError> ensure_lookup_indexes(Database& db) {
    // Not a versioned step: the schema version stays what every reader expects, and an
    // index neither adds nor changes anything a reader sees. Without it each lookup of
    // an item's queued change reads the whole queue, which holds every item of a vault
    // that has never synced (a folder's deletion took 100 ms at 10,000 items).
    return db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_sync_queue_item ON sync_queue(item_id)");
}

}  // namespace corvane::storage
