/*
 * Keeps the service's accounts, devices, login and reset tokens, second-factor state, recovery
 * material and synced vault rows in one SQLite database. Store::open sets up the connection and
 * brings the schema up to date before a Store is handed out; the other methods then share that
 * connection through db_. A method prepares a cached statement, binds its parameters, steps it and
 * turns rows into structs, and a failure travels back as a DbError. Work that spans several writes
 * runs in a Transaction, which rolls back on an early return, while helpers such as
 * revoke_all_devices, insert_token_pair, write_totp and write_codes open none and count on the
 * caller's. Syncing rests on a revision number per account: a push stamps its rows with the next
 * number, and a pull reads the rows above the number it is given.
 */
#include "cloud/store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include "cloud/totp.hpp"

namespace corvane::cloud {

namespace {

// Version 1 of the schema. Ids of devices, items and folders are their 16 UUID
// bytes, so that the pull order (revision, then id bytes) is the engine's own
// BLOB order. Times are RFC 3339 text in UTC; expiry instants are Unix
// milliseconds.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    auth_verifier TEXT NOT NULL,
    enc_symmetric_key BLOB NOT NULL,
    kdf_algorithm TEXT NOT NULL,
    kdf_memory_kb INTEGER NOT NULL,
    kdf_iterations INTEGER NOT NULL,
    kdf_parallelism INTEGER NOT NULL,
    enc_vault_key BLOB NOT NULL,
    enc_share_ed25519_sk BLOB NOT NULL,
    enc_share_x25519_sk BLOB NOT NULL,
    share_ed25519_pk BLOB NOT NULL,
    share_x25519_pk BLOB NOT NULL,
    share_pubkey_fingerprint BLOB NOT NULL,
    key_generation INTEGER NOT NULL,
    email_verified INTEGER NOT NULL,
    verification_code TEXT NOT NULL,
    revision INTEGER NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE totp(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    enabled INTEGER NOT NULL);
CREATE TABLE totp_codes(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind INTEGER NOT NULL,
    code TEXT NOT NULL,
    used INTEGER NOT NULL,
    PRIMARY KEY(account_id, kind, code)) WITHOUT ROWID;
CREATE TABLE recovery(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    auth_verifier TEXT NOT NULL,
    enc_recovery_key BLOB NOT NULL,
    enc_vault_key BLOB NOT NULL,
    enc_share_ed25519_sk BLOB NOT NULL,
    enc_share_x25519_sk BLOB NOT NULL);
CREATE TABLE reset_tokens(
    token_hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL);
CREATE TABLE devices(
    id BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    device_type TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_sync TEXT,
    revoked INTEGER NOT NULL);
CREATE INDEX devices_by_account ON devices(account_id);
CREATE TABLE access_tokens(
    token_hash TEXT PRIMARY KEY,
    device_id BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL);
CREATE INDEX access_tokens_by_device ON access_tokens(device_id);
CREATE TABLE refresh_tokens(
    token_hash TEXT PRIMARY KEY,
    device_id BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    current INTEGER NOT NULL);
CREATE INDEX refresh_tokens_by_device ON refresh_tokens(device_id);
CREATE TABLE items(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    id BLOB NOT NULL,
    revision INTEGER NOT NULL,
    data BLOB NOT NULL,
    enc_item_key BLOB,
    updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    folder_id BLOB,
    favorite INTEGER NOT NULL,
    PRIMARY KEY(account_id, id)) WITHOUT ROWID;
CREATE INDEX items_by_revision ON items(account_id, revision, id);
-- The account summary counts live items from this alone.
CREATE INDEX items_live ON items(account_id, deleted);
CREATE TABLE folders(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    id BLOB NOT NULL,
    name BLOB NOT NULL,
    parent_id BLOB,
    revision INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    PRIMARY KEY(account_id, id)) WITHOUT ROWID;
CREATE INDEX folders_by_revision ON folders(account_id, revision);
INSERT INTO meta(key, value) VALUES('schema_version', '1');
)sql";

// The steps after version 1, each raising the version by one. Step 2: codes
// that expire, the instant a refresh token was retired (so that retired ones
// can be removed once replaying them no longer matters), and the indexes the
// sweep of expired rows reads. Codes and retirements from before it count as
// old: the codes were never mailed, and the retired tokens are removed by the
// first sweep after their keeping time.
constexpr const char* kSteps[] = {
    R"sql(
ALTER TABLE accounts ADD COLUMN verification_expires_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE refresh_tokens ADD COLUMN retired_at INTEGER;
UPDATE refresh_tokens SET retired_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
    WHERE current = 0;
CREATE INDEX access_tokens_by_expiry ON access_tokens(expires_at);
CREATE INDEX refresh_tokens_by_retirement ON refresh_tokens(retired_at)
    WHERE retired_at IS NOT NULL;
CREATE INDEX reset_tokens_by_expiry ON reset_tokens(expires_at);
CREATE INDEX reset_tokens_by_account ON reset_tokens(account_id);
CREATE INDEX revoked_devices ON devices(account_id) WHERE revoked = 1;
)sql",
    // Step 3: the authenticator's secret of an account whose second factor was set up
    // through the service, the last time step a code of it was accepted at (no code of
    // that step or an earlier one is accepted again), and when it was confirmed.
    R"sql(
ALTER TABLE totp ADD COLUMN secret BLOB;
ALTER TABLE totp ADD COLUMN last_step INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totp ADD COLUMN confirmed_at TEXT;
)sql",
    // Step 4: what a retired refresh token was rotated to (the next refresh token and its
    // access token), whether its one retry within the grace after the rotation was taken,
    // and whether an access token was ever presented. Tokens retired before it have no
    // successor and get no retry; access tokens from before it count as used.
    R"sql(
ALTER TABLE refresh_tokens ADD COLUMN successor_hash TEXT;
ALTER TABLE refresh_tokens ADD COLUMN successor_access_hash TEXT;
ALTER TABLE refresh_tokens ADD COLUMN retried INTEGER NOT NULL DEFAULT 0;
ALTER TABLE access_tokens ADD COLUMN used INTEGER NOT NULL DEFAULT 0;
UPDATE access_tokens SET used = 1;
)sql",
};

// Three steps follow version 1, so this is 4. Adding a step at the end of kSteps raises it. A
// database records only the number it has reached, so changing or reordering an existing step
// would not reach files that have already run it.
constexpr std::size_t kSchemaVersion = 1 + std::size(kSteps);

// The values of totp_codes.kind as they stand in the database, so renumbering them would cut off
// the stored rows. Their order matters too: use_totp_code sorts by kind and so prefers a fixed
// code to a backup code. Fixed codes are stored as given, backup codes as hashes.
constexpr std::int64_t kTotpValid = 0;
constexpr std::int64_t kTotpBackup = 1;

// Reads a column that must hold a time and passes on the parser's reason when it does not. For
// columns that may be NULL the callers ask is_null first, as read_device does for last_sync and
// two_factor_state for confirmed_at.
DbResult<common::Timestamp> time_column(const Statement& s, int column) {
    auto parsed = common::parse_rfc3339(s.text(column));
    if (!parsed) return std::unexpected(DbError{"stored time does not parse: " + parsed.error()});
    return *parsed;
}

// The column order is a contract with read_account, which reads by position from 0 (id) to 19
// (verification_expires_at); a new column goes at the end or shifts every index there. The LEFT
// JOIN keeps accounts that have no totp row, and COALESCE reads them as not enabled. It is a macro
// so that it joins with a WHERE clause into one literal, as the statement cache needs.
#define ACCOUNT_SELECT                                                                       \
    "SELECT a.id, a.email, a.auth_verifier, a.enc_symmetric_key, a.kdf_algorithm, "          \
    "a.kdf_memory_kb, a.kdf_iterations, a.kdf_parallelism, a.enc_vault_key, "                \
    "a.enc_share_ed25519_sk, a.enc_share_x25519_sk, a.share_ed25519_pk, a.share_x25519_pk, " \
    "a.share_pubkey_fingerprint, a.key_generation, a.email_verified, a.verification_code, "  \
    "a.revision, COALESCE(t.enabled, 0), a.verification_expires_at "                         \
    "FROM accounts a LEFT JOIN totp t ON t.account_id = a.id "

// The order read_item relies on, from 0 (id) to 7 (favorite). Each query that uses read_item
// selects through this macro, so the list and the indexes there must change together.
#define ITEM_COLUMNS "id, data, enc_item_key, revision, updated_at, deleted, folder_id, favorite"

// Builds an item from the statement's current row; the caller must have stepped to one. Items
// marked deleted are read like others and carry the flag.
DbResult<StoredItem> read_item(const Statement& s) {
    StoredItem item;
    auto id = s.uuid(0);
    auto folder = s.optional_uuid(6);
    // Tests whether the reads worked, not whether a folder is set: an item outside any folder
    // gives a successful result that holds an empty optional, and only a damaged value fails here.
    if (!id || !folder) return std::unexpected(DbError{"a stored item's id does not read"});
    item.id = *id;
    item.data = s.blob(1);
    item.enc_item_key = s.optional_blob(2);
    item.revision = s.int64(3);
    auto updated = time_column(s, 4);
    if (!updated) return std::unexpected(std::move(updated.error()));
    item.updated_at = *updated;
    item.deleted = s.int64(5) != 0;
    item.folder_id = *folder;
    item.favorite = s.int64(7) != 0;
    return item;
}

// The order read_folder relies on, from 0 (id) to 5 (deleted).
#define FOLDER_COLUMNS "id, name, parent_id, revision, updated_at, deleted"

// The size an item counts for against a page's byte limit: its data and its own key if it has one,
// not its id, time or flags. With 1000 bytes of data and a 60-byte key it is 1060, without a key
// 1000.
std::size_t sealed_bytes(const StoredItem& item) {
    return item.data.size() + (item.enc_item_key ? item.enc_item_key->size() : 0);
}

// The folder counterpart of read_item, with the same demand for a current row. The name is a blob
// and is handed on as bytes, never read as text here.
DbResult<StoredFolder> read_folder(const Statement& s) {
    StoredFolder folder;
    auto id = s.uuid(0);
    auto parent = s.optional_uuid(2);
    if (!id || !parent) return std::unexpected(DbError{"a stored folder's id does not read"});
    folder.id = *id;
    folder.name = s.blob(1);
    folder.parent_id = *parent;
    folder.revision = s.int64(3);
    auto updated = time_column(s, 4);
    if (!updated) return std::unexpected(std::move(updated.error()));
    folder.updated_at = *updated;
    folder.deleted = s.int64(5) != 0;
    return folder;
}

// Expects the seven columns in the order that device() and live_devices() both spell out in their
// own SELECT, so a change to one list has to be made in the other and in the indexes here.
DbResult<Device> read_device(const Statement& s) {
    Device device;
    auto id = s.uuid(0);
    if (!id) return std::unexpected(std::move(id.error()));
    device.id = *id;
    device.account_id = s.int64(1);
    device.name = s.text(2);
    device.device_type = s.text(3);
    auto created = time_column(s, 4);
    if (!created) return std::unexpected(std::move(created.error()));
    device.created_at = *created;
    // create_device stores NULL here, and it stays so until the first touch_last_sync, so a device
    // that has never synced leaves last_sync unset instead of counting as damaged.
    if (!s.is_null(5)) {
        auto last = time_column(s, 5);
        if (!last) return std::unexpected(std::move(last.error()));
        device.last_sync = *last;
    }
    device.revoked = s.int64(6) != 0;
    return device;
}

// Fills eleven parameters in a row, starting at `first`. Both callers pass 3, which takes ?3 to
// ?13 and leaves ?14 as the next free one, so the columns in their SQL must keep this order:
// symmetric key, the three costs after the algorithm's name, the sealed keys, then the public keys
// and their fingerprint.
DbResult<> bind_keys(Statement& s, int first, const AccountKeys& keys) {
    CLOUD_TRY(s.bind_blob(first, keys.enc_symmetric_key));
    CLOUD_TRY(s.bind(first + 1, keys.kdf.algorithm));
    // The braces widen to the engine's 64-bit integer and refuse to compile if the field ever
    // became a type that could lose values on the way. read_account casts back to the narrower
    // type.
    CLOUD_TRY(s.bind(first + 2, std::int64_t{keys.kdf.memory_kb}));
    CLOUD_TRY(s.bind(first + 3, std::int64_t{keys.kdf.iterations}));
    CLOUD_TRY(s.bind(first + 4, std::int64_t{keys.kdf.parallelism}));
    CLOUD_TRY(s.bind_blob(first + 5, keys.enc_vault_key));
    CLOUD_TRY(s.bind_blob(first + 6, keys.enc_share_ed25519_sk));
    CLOUD_TRY(s.bind_blob(first + 7, keys.enc_share_x25519_sk));
    CLOUD_TRY(s.bind_blob(first + 8, keys.share_ed25519_pk));
    CLOUD_TRY(s.bind_blob(first + 9, keys.share_x25519_pk));
    CLOUD_TRY(s.bind_blob(first + 10, keys.share_pubkey_fingerprint));
    return {};
}

// An UPDATE that must hit exactly one row: anything else means the write did
// not happen as asked, which must not be answered as success.
DbResult<> expect_one_change(Connection& db) {
    // The count belongs to the connection's latest write, so this has to be called right after the
    // run() it judges, before any other INSERT, UPDATE or DELETE. SQLite counts a row that matched
    // even when its new values equal the old ones, so repeating an update passes; an id that
    // matches no row does not.
    if (db.changes() != 1) return std::unexpected(DbError{"update did not change one row"});
    return {};
}

// The account's id, login verifier and sealed keys with their costs, as parameters 1
// to 10 of an UPDATE that puts new credentials in force.
DbResult<> bind_credentials(StatementUse& s, std::int64_t id, std::string_view auth_verifier,
                            const AccountKeys& keys) {
    // The public share keys and the fingerprint in `keys` are not bound, so whatever the caller
    // put there is ignored and the stored ones stay. A change of those goes through bind_keys. A
    // statement with further parameters starts them at ?11, as change_master_password does.
    CLOUD_TRY(s->bind(1, id));
    CLOUD_TRY(s->bind(2, auth_verifier));
    CLOUD_TRY(s->bind_blob(3, keys.enc_symmetric_key));
    CLOUD_TRY(s->bind(4, keys.kdf.algorithm));
    CLOUD_TRY(s->bind(5, std::int64_t{keys.kdf.memory_kb}));
    CLOUD_TRY(s->bind(6, std::int64_t{keys.kdf.iterations}));
    CLOUD_TRY(s->bind(7, std::int64_t{keys.kdf.parallelism}));
    CLOUD_TRY(s->bind_blob(8, keys.enc_vault_key));
    CLOUD_TRY(s->bind_blob(9, keys.enc_share_ed25519_sk));
    CLOUD_TRY(s->bind_blob(10, keys.enc_share_x25519_sk));
    return {};
}

}  // namespace

// Opens the database at `path`, or a private one in memory when the path is empty; that one skips
// the WAL step and is gone when the store is. The settings come before migrate() because some of
// them cannot be changed inside the transaction it opens.
DbResult<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
    auto connection = Connection::open(path.empty() ? std::string(":memory:") : path.string());
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto& db = **connection;
    // SQLite leaves foreign keys unenforced unless each connection asks, and ignores this setting
    // inside a transaction. Without it every ON DELETE CASCADE in the schema would do nothing, and
    // delete_account would leave the account's tokens, items and folders behind.
    CLOUD_TRY(db.exec("PRAGMA foreign_keys = ON"));
    // When another connection holds the lock, a statement waits up to five seconds for it before
    // it fails as busy.
    CLOUD_TRY(db.exec("PRAGMA busy_timeout = 5000"));
    if (!path.empty()) {
        // WAL with a sync at every commit: a commit that returned is on disk,
        // so no answer is ever sent for a write a crash could take back.
        auto mode = db.prepare("PRAGMA journal_mode = WAL");
        if (!mode) return std::unexpected(std::move(mode.error()));
        auto row = (*mode)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row || (*mode)->text(0) != "wal")
            return std::unexpected(DbError{"the database refused WAL mode"});
    }
    // This is what makes each commit wait for the disk: in WAL mode the weaker NORMAL setting
    // would sync only at checkpoints, and a power cut could lose commits that had already
    // returned.
    CLOUD_TRY(db.exec("PRAGMA synchronous = FULL"));
    // The page cache is a fixed part of the service's memory: a pull or an
    // emergency vault of any size reads through it and leaves it full. 16 MiB
    // still holds a vault of ten thousand ordinary items; what it does not hold
    // is read again from the system's file cache.
    CLOUD_TRY(db.exec("PRAGMA cache_size = -16384"));
    std::unique_ptr<Store> store(new Store(std::move(*connection)));
    store->path_ = path;
    // If this fails, the store and its connection are destroyed on the way out, so a caller never
    // holds a Store whose tables do not match the queries below.
    CLOUD_TRY(store->migrate());
    return store;
}

// Creates the tables of a new database or raises an older one to kSchemaVersion, all in one
// transaction. SQLite's table changes roll back like any other write, so a crash or a failed step
// leaves the file at its old version. Taking the write lock before looking keeps two processes
// that open the same new file from both creating the tables.
DbResult<> Store::migrate() {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // A database without the meta table counts as new, since kSchema creates that table along with
    // the others.
    auto exists =
        db_->prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'meta'");
    if (!exists) return std::unexpected(std::move(exists.error()));
    auto row = (*exists)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The answer is copied out before the reset, which ends the read of the schema table ahead of
    // the statements that change it.
    const bool fresh = (*exists)->int64(0) == 0;
    (*exists)->reset();
    // Both paths start from version 1 as their base: kSchema itself records 1, so a new database
    // runs through the same steps as an old one. A new file goes 1, 2, 3, 4 by running all three
    // steps; a file that stores 3 runs only the last.
    std::size_t version = 1;
    if (fresh) {
        CLOUD_TRY(db_->exec(kSchema));
    } else {
        auto stored = db_->prepare("SELECT value FROM meta WHERE key = 'schema_version'");
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto found = (*stored)->step();
        if (!found) return std::unexpected(std::move(found.error()));
        const std::string text = *found ? (*stored)->text(0) : std::string();
        // from_chars leaves `version` untouched when nothing parses, so the number alone does not
        // show a failure; the error code and the end position have to be tested too.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
        // Refuses whatever is not a plain number from 1 to kSchemaVersion. A text such as '4x'
        // parses as 4 but stops before the end; 0 would make the index version - 1 wrap round; and
        // 5 would mean tables this code does not know, which it must not write to. A missing row
        // fails as well.
        if (!*found || ec != std::errc{} || end != text.data() + text.size() || version == 0 ||
            version > kSchemaVersion)
            return std::unexpected(DbError{"the data folder holds an unknown schema version"});
    }
    // Nothing was written on this path; the commit only ends the transaction.
    if (version == kSchemaVersion) return tx->commit();
    // Versions count from 1 and the array from 0, so the step that leads from version 1 to 2 is
    // kSteps[0], and a file at version 3 begins at kSteps[2].
    for (; version < kSchemaVersion; ++version) CLOUD_TRY(db_->exec(kSteps[version - 1]));
    // The new number is written in the same transaction as the steps. Recorded apart, a crash in
    // between would make the next start run the same ALTER TABLE again, which fails on columns
    // that already exist.
    auto record = db_->prepare("UPDATE meta SET value = ?1 WHERE key = 'schema_version'");
    if (!record) return std::unexpected(std::move(record.error()));
    CLOUD_TRY((*record)->bind(1, std::to_string(kSchemaVersion)));
    CLOUD_TRY((*record)->run());
    // Fails the migration if the version row is not there to be updated, so the steps roll back
    // rather than stand unrecorded.
    CLOUD_TRY(expect_one_change(*db_));
    return tx->commit();
}

// Lets a further group of tables have its own version, apart from kSchemaVersion. The number of
// steps already run is kept in meta under 'schema.' and the family's name, so that name must stay
// the same for the life of the database, and steps may only be added at the end. With 2 recorded
// and 3 given, only steps[2] runs and 3 is recorded.
DbResult<> Store::add_tables(std::string_view family, std::span<const char* const> steps) {
    if (steps.empty()) return {};
    const std::string key = "schema." + std::string(family);
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Stays 0 when the family has no record yet, so all its steps run. This differs from
    // migrate(), where a missing record is an error.
    std::size_t done = 0;
    {
        // The enclosing block ends this read before the steps below begin to change tables.
        auto s = db_->prepare("SELECT value FROM meta WHERE key = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, key));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row) {
            const std::string value = (*s)->text(0);
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), done);
            if (ec != std::errc{} || end != value.data() + value.size())
                return std::unexpected(DbError{"unreadable schema record for " + key});
        }
    }
    // More steps were run on this file than the caller knows of, so its tables may have a shape
    // the caller's queries do not expect.
    if (done > steps.size())
        return std::unexpected(
            DbError{"the data folder holds tables of a newer build (" + key + ")"});
    if (done == steps.size()) return tx->commit();
    for (std::size_t i = done; i < steps.size(); ++i) CLOUD_TRY(db_->exec(steps[i]));
    {
        // The first run finds no row and inserts one, later runs overwrite it. It shares the
        // transaction with the steps, so the record and the tables cannot drift apart.
        auto s = db_->prepare(
            "INSERT INTO meta(key, value) VALUES(?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, key));
        CLOUD_TRY((*s)->bind(2, std::to_string(steps.size())));
        CLOUD_TRY((*s)->run());
    }
    return tx->commit();
}

// Takes a statement made from ACCOUNT_SELECT with its parameter already bound, and steps it once.
// No row is an ordinary answer, given as an empty optional, so callers can tell an unknown account
// from a failed read.
DbResult<std::optional<Account>> Store::read_account(StatementUse& s) {
    auto row = s->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Account>{};
    Account a;
    a.id = s->int64(0);
    a.email = s->text(1);
    a.auth_verifier = s->text(2);
    a.keys.enc_symmetric_key = s->blob(3);
    a.keys.kdf.algorithm = s->text(4);
    // Undoes the widening bind_keys and bind_credentials did when they stored the costs.
    a.keys.kdf.memory_kb = static_cast<std::uint32_t>(s->int64(5));
    a.keys.kdf.iterations = static_cast<std::uint32_t>(s->int64(6));
    a.keys.kdf.parallelism = static_cast<std::uint32_t>(s->int64(7));
    a.keys.enc_vault_key = s->blob(8);
    a.keys.enc_share_ed25519_sk = s->blob(9);
    a.keys.enc_share_x25519_sk = s->blob(10);
    a.keys.share_ed25519_pk = s->blob(11);
    a.keys.share_x25519_pk = s->blob(12);
    a.keys.share_pubkey_fingerprint = s->blob(13);
    a.key_generation = static_cast<std::int32_t>(s->int64(14));
    a.email_verified = s->int64(15) != 0;
    a.verification_code = s->text(16);
    a.revision = s->int64(17);
    a.totp_enabled = s->int64(18) != 0;
    a.verification_expires_ms = s->int64(19);
    return a;
}

// Adds an account and returns the id the engine gave it, or an empty optional when the email is
// taken. The id, revision and second-factor flag in `a` are not read: the revision starts at 0 and
// the account has no totp row. Emails are compared byte for byte, so two spellings that differ in
// case are two accounts.
DbResult<std::optional<std::int64_t>> Store::create_account(const Account& a,
                                                            common::Timestamp now) {
    auto s = db_->prepare(
        "INSERT INTO accounts(email, auth_verifier, enc_symmetric_key, kdf_algorithm, "
        "kdf_memory_kb, kdf_iterations, kdf_parallelism, enc_vault_key, enc_share_ed25519_sk, "
        "enc_share_x25519_sk, share_ed25519_pk, share_x25519_pk, share_pubkey_fingerprint, "
        "key_generation, email_verified, verification_code, revision, created_at, "
        "verification_expires_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 0, ?17, "
        "?18) "
        "ON CONFLICT(email) DO NOTHING");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, a.email));
    CLOUD_TRY((*s)->bind(2, a.auth_verifier));
    // Takes ?3 to ?13, which is why the next bind is 14.
    CLOUD_TRY(bind_keys(**s, 3, a.keys));
    CLOUD_TRY((*s)->bind(14, std::int64_t{a.key_generation}));
    CLOUD_TRY((*s)->bind(15, std::int64_t{a.email_verified ? 1 : 0}));
    CLOUD_TRY((*s)->bind(16, a.verification_code));
    CLOUD_TRY((*s)->bind(17, common::format_rfc3339_z(now)));
    CLOUD_TRY((*s)->bind(18, a.verification_expires_ms));
    CLOUD_TRY((*s)->run());
    // A skipped insert is not an error and shows only as zero changes. This must be asked before
    // last_insert_rowid(), which after a skipped insert still returns the id of some earlier one.
    if (db_->changes() == 0) return std::optional<std::int64_t>{};
    auto id = db_->prepare("SELECT last_insert_rowid()");
    if (!id) return std::unexpected(std::move(id.error()));
    auto row = (*id)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<std::int64_t>((*id)->int64(0));
}

// Finds the account whose stored email is the same text, without folding case or trimming.
DbResult<std::optional<Account>> Store::account_by_email(std::string_view email) {
    auto s = db_->prepare(ACCOUNT_SELECT "WHERE a.email = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, email));
    return read_account(*s);
}

// The same row as account_by_email gives, found by its id, with the second-factor flag joined in.
DbResult<std::optional<Account>> Store::account_by_id(std::int64_t id) {
    auto s = db_->prepare(ACCOUNT_SELECT "WHERE a.id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, id));
    return read_account(*s);
}

// Reads the one number without loading the account's keys. An empty result means there is no such
// account, while 0 means one that has not taken a push since it was created or its vault was
// cleared.
DbResult<std::optional<std::int64_t>> Store::revision(std::int64_t account_id) {
    auto s = db_->prepare("SELECT revision FROM accounts WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*s)->int64(0));
}

// The other tables follow through their foreign keys: devices, and with them their tokens, then
// codes, recovery material, reset tokens, items and folders.
DbResult<> Store::delete_account(std::int64_t id) {
    auto s = db_->prepare("DELETE FROM accounts WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, id));
    CLOUD_TRY((*s)->run());
    // SQLite does not count rows removed by a cascade, so this is 1 however much the account held,
    // and 0 for an id that does not exist, which comes back as an error.
    return expect_one_change(*db_);
}

// Writes the flag, the code and its expiry together, so a new code never stands beside the expiry
// of the one before. An unknown account is an error.
DbResult<> Store::set_verification(std::int64_t id, bool verified, std::string_view code,
                                   std::int64_t expires_ms) {
    auto s = db_->prepare(
        "UPDATE accounts SET email_verified = ?2, verification_code = ?3, "
        "verification_expires_at = ?4 WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, id));
    CLOUD_TRY((*s)->bind(2, std::int64_t{verified ? 1 : 0}));
    CLOUD_TRY((*s)->bind(3, code));
    CLOUD_TRY((*s)->bind(4, expires_ms));
    CLOUD_TRY((*s)->run());
    return expect_one_change(*db_);
}

// Puts in the given number as it is, whereas reset_account and change_master_password count up
// from the stored one. It signs no device out.
DbResult<> Store::set_key_generation(std::int64_t id, std::int32_t generation) {
    auto s = db_->prepare("UPDATE accounts SET key_generation = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, id));
    CLOUD_TRY((*s)->bind(2, std::int64_t{generation}));
    CLOUD_TRY((*s)->run());
    return expect_one_change(*db_);
}

// Removes all access and refresh tokens of the account and marks its devices revoked. The device
// rows themselves stay until sweep() takes them. It opens no transaction, so callers that change
// credentials run it inside theirs. An account without devices is a success, which is why no
// change count is checked.
DbResult<> Store::revoke_all_devices(std::int64_t account_id) {
    auto tokens = db_->prepare(
        "DELETE FROM access_tokens WHERE device_id IN "
        "(SELECT id FROM devices WHERE account_id = ?1)");
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    CLOUD_TRY((*tokens)->bind(1, account_id));
    CLOUD_TRY((*tokens)->run());
    auto refresh = db_->prepare(
        "DELETE FROM refresh_tokens WHERE device_id IN "
        "(SELECT id FROM devices WHERE account_id = ?1)");
    if (!refresh) return std::unexpected(std::move(refresh.error()));
    CLOUD_TRY((*refresh)->bind(1, account_id));
    CLOUD_TRY((*refresh)->run());
    // The tokens are found through the devices' rows, and devices that were already revoked are
    // simply marked again.
    auto devices = db_->prepare("UPDATE devices SET revoked = 1 WHERE account_id = ?1");
    if (!devices) return std::unexpected(std::move(devices.error()));
    CLOUD_TRY((*devices)->bind(1, account_id));
    return (*devices)->run();
}

// Puts a new verifier and newly sealed keys in force and signs out all devices. The key
// generation, the public share keys and the vault stay as they are, in contrast to reset_account.
DbResult<> Store::replace_credentials(std::int64_t id, std::string_view auth_verifier,
                                      const AccountKeys& keys) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto s = db_->prepare(
            "UPDATE accounts SET auth_verifier = ?2, enc_symmetric_key = ?3, kdf_algorithm = ?4, "
            "kdf_memory_kb = ?5, kdf_iterations = ?6, kdf_parallelism = ?7, enc_vault_key = ?8, "
            "enc_share_ed25519_sk = ?9, enc_share_x25519_sk = ?10 WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY(bind_credentials(*s, id, auth_verifier, keys));
        CLOUD_TRY((*s)->run());
        CLOUD_TRY(expect_one_change(*db_));
    }
    // Part of the same transaction, so no commit exists in which the new credentials hold while a
    // token from before still works.
    CLOUD_TRY(revoke_all_devices(id));
    return tx->commit();
}

// Replaces all of the account's keys, the public share keys included, raises the key generation by
// one and returns it. With keep_vault false it also empties the vault and sets the revision back
// to 0. Recovery material, reset tokens and sign-ins go in either case; the second-factor tables
// are not touched. One transaction covers it all, so a failure leaves the old account whole.
DbResult<std::int32_t> Store::reset_account(std::int64_t id, std::string_view auth_verifier,
                                            const AccountKeys& keys, bool keep_vault) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto s = db_->prepare(
            "UPDATE accounts SET auth_verifier = ?2, enc_symmetric_key = ?3, kdf_algorithm = ?4, "
            "kdf_memory_kb = ?5, kdf_iterations = ?6, kdf_parallelism = ?7, enc_vault_key = ?8, "
            "enc_share_ed25519_sk = ?9, enc_share_x25519_sk = ?10, share_ed25519_pk = ?11, "
            "share_x25519_pk = ?12, share_pubkey_fingerprint = ?13, "
            "key_generation = key_generation + 1, "
            "revision = CASE WHEN ?14 THEN revision ELSE 0 END WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, id));
        CLOUD_TRY((*s)->bind(2, auth_verifier));
        CLOUD_TRY(bind_keys(**s, 3, keys));
        // Decides the CASE in the statement: an account at revision 42 stays at 42 when the vault
        // is kept and goes to 0 when it is not. After that the first push stamps its rows with 1.
        CLOUD_TRY((*s)->bind(14, std::int64_t{keep_vault ? 1 : 0}));
        CLOUD_TRY((*s)->run());
        CLOUD_TRY(expect_one_change(*db_));
    }
    // Both belong to the credentials just replaced; a reset token left over would allow another
    // reset. Either table may hold nothing for the account, so no count is checked. The loop
    // passes literals, whose addresses stay the same between calls, as the statement cache
    // requires.
    for (const char* sql : {"DELETE FROM recovery WHERE account_id = ?1",
                            "DELETE FROM reset_tokens WHERE account_id = ?1"}) {
        auto s = db_->prepare(sql);
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, id));
        CLOUD_TRY((*s)->run());
    }
    // The rows are removed outright rather than marked deleted, so a later pull cannot report them
    // as deletions. This fits the revision starting over at 0.
    if (!keep_vault) {
        for (const char* sql : {"DELETE FROM items WHERE account_id = ?1",
                                "DELETE FROM folders WHERE account_id = ?1"}) {
            auto s = db_->prepare(sql);
            if (!s) return std::unexpected(std::move(s.error()));
            CLOUD_TRY((*s)->bind(1, id));
            CLOUD_TRY((*s)->run());
        }
    }
    CLOUD_TRY(revoke_all_devices(id));
    std::int32_t generation = 0;
    {
        // The increment happened inside the UPDATE, so the result is read back. The transaction
        // still holds the write lock, so no other change can come between the two.
        auto s = db_->prepare("SELECT key_generation FROM accounts WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, id));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // The UPDATE above has already matched the row, so this only guards against reading a
        // column when there is no row.
        if (!*row) return std::unexpected(DbError{"account vanished during reset"});
        generation = static_cast<std::int32_t>((*s)->int64(0));
    }
    // The number is returned only once the commit has worked; a failed commit gives an error and
    // rolls the reset back.
    CLOUD_TRY(tx->commit());
    return generation;
}

// Changes the credentials only if the stored verifier is still the one the caller checked the old
// password against. Success returns the raised key generation; an empty optional means that the
// verifier has changed since or the account is gone. The public share keys and the vault stay.
DbResult<std::optional<std::int32_t>> Store::change_master_password(
    std::int64_t id, std::string_view expected_verifier, std::string_view auth_verifier,
    const AccountKeys& keys) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto s = db_->prepare(
            "UPDATE accounts SET auth_verifier = ?2, enc_symmetric_key = ?3, kdf_algorithm = ?4, "
            "kdf_memory_kb = ?5, kdf_iterations = ?6, kdf_parallelism = ?7, enc_vault_key = ?8, "
            "enc_share_ed25519_sk = ?9, enc_share_x25519_sk = ?10, "
            "key_generation = key_generation + 1 WHERE id = ?1 AND auth_verifier = ?11");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY(bind_credentials(*s, id, auth_verifier, keys));
        // Follows the ten parameters of bind_credentials. With the comparison inside the UPDATE,
        // two requests that both checked the same old password cannot both win: the first stores
        // its own verifier, and the second then matches no row.
        CLOUD_TRY((*s)->bind(11, expected_verifier));
        CLOUD_TRY((*s)->run());
        // Leaving without a commit ends the transaction with nothing changed. This is an expected
        // outcome, so it is not reported as an error.
        if (db_->changes() != 1) return std::optional<std::int32_t>();
    }
    // Signs out the device that asked as well; it has to sign in again with the new password.
    CLOUD_TRY(revoke_all_devices(id));
    std::int32_t generation = 0;
    {
        auto s = db_->prepare("SELECT key_generation FROM accounts WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, id));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(DbError{"account vanished during the change"});
        generation = static_cast<std::int32_t>((*s)->int64(0));
    }
    CLOUD_TRY(tx->commit());
    return std::optional(generation);
}

// Leaves out items marked deleted, whose rows stay in the table so that pulls can report them. A
// count without GROUP BY yields exactly one row, so an unknown account gives 0 and the row need
// not be tested for.
DbResult<std::int64_t> Store::count_live_items(std::int64_t account_id) {
    auto s = db_->prepare("SELECT count(*) FROM items WHERE account_id = ?1 AND deleted = 0");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return (*s)->int64(0);
}

// Counts the devices that are still signed in; revoked ones are left out even before sweep()
// removes them.
DbResult<std::int64_t> Store::count_devices(std::int64_t account_id) {
    auto s = db_->prepare("SELECT count(*) FROM devices WHERE account_id = ?1 AND revoked = 0");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return (*s)->int64(0);
}

// Stores a new device with its first pair of tokens, or nothing if any of the three inserts fails,
// for example on an id or hash that is already there. The device starts live and without a last
// sync, whatever `d` says about either.
DbResult<> Store::create_device(const Device& d, std::string_view access_hash,
                                std::int64_t access_expires_ms, std::string_view refresh_hash) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        // The device goes first because both token tables refer to it, and the engine checks that
        // reference at each insert.
        auto s = db_->prepare(
            "INSERT INTO devices(id, account_id, name, device_type, created_at, last_sync, "
            "revoked) VALUES(?1, ?2, ?3, ?4, ?5, NULL, 0)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, d.id));
        CLOUD_TRY((*s)->bind(2, d.account_id));
        CLOUD_TRY((*s)->bind(3, d.name));
        CLOUD_TRY((*s)->bind(4, d.device_type));
        CLOUD_TRY((*s)->bind(5, common::format_rfc3339_z(d.created_at)));
        CLOUD_TRY((*s)->run());
    }
    {
        // The column `used` is left to its default of 0, so the token counts as not yet presented
        // until mark_access_used is called.
        auto s = db_->prepare(
            "INSERT INTO access_tokens(token_hash, device_id, expires_at) VALUES(?1, ?2, ?3)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, access_hash));
        CLOUD_TRY((*s)->bind_uuid(2, d.id));
        CLOUD_TRY((*s)->bind(3, access_expires_ms));
        CLOUD_TRY((*s)->run());
    }
    {
        // Starts as the device's current refresh token, with no retirement time and no successor;
        // rotate_refresh fills those in.
        auto s = db_->prepare(
            "INSERT INTO refresh_tokens(token_hash, device_id, current) VALUES(?1, ?2, 1)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, refresh_hash));
        CLOUD_TRY((*s)->bind_uuid(2, d.id));
        CLOUD_TRY((*s)->run());
    }
    return tx->commit();
}

// Finds a device by id alone, whichever account it belongs to and even if it is revoked, so the
// caller has to look at account_id and revoked itself.
DbResult<std::optional<Device>> Store::device(const common::Uuid& id) {
    auto s = db_->prepare(
        "SELECT id, account_id, name, device_type, created_at, last_sync, revoked FROM devices "
        "WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Device>{};
    auto device = read_device(**s);
    if (!device) return std::unexpected(std::move(device.error()));
    return std::optional<Device>(std::move(*device));
}

// Lists the account's devices that are not revoked, oldest first. The id breaks ties between equal
// times, so the order is the same on each call. One damaged row fails the whole list.
DbResult<std::vector<Device>> Store::live_devices(std::int64_t account_id) {
    auto s = db_->prepare(
        "SELECT id, account_id, name, device_type, created_at, last_sync, revoked FROM devices "
        "WHERE account_id = ?1 AND revoked = 0 ORDER BY created_at, id");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    std::vector<Device> devices;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto device = read_device(**s);
        if (!device) return std::unexpected(std::move(device.error()));
        devices.push_back(std::move(*device));
    }
    return devices;
}

// The account is part of the condition, so one account cannot rename another's device. An unknown
// id, a foreign one and a revoked one all give false without telling them apart.
DbResult<bool> Store::rename_device(std::int64_t account_id, const common::Uuid& id,
                                    std::string_view name) {
    auto s = db_->prepare(
        "UPDATE devices SET name = ?3 WHERE id = ?1 AND account_id = ?2 AND revoked = 0");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    CLOUD_TRY((*s)->bind(2, account_id));
    CLOUD_TRY((*s)->bind(3, name));
    CLOUD_TRY((*s)->run());
    return db_->changes() == 1;
}

// Marks one device of the account revoked and removes its tokens. It gives false for an unknown,
// foreign or already revoked device, so a second call for the same device returns false.
DbResult<bool> Store::revoke_device(std::int64_t account_id, const common::Uuid& id) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto s = db_->prepare(
            "UPDATE devices SET revoked = 1 WHERE id = ?1 AND account_id = ?2 AND revoked = 0");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->bind(2, account_id));
        CLOUD_TRY((*s)->run());
        if (db_->changes() != 1) return false;  // the transaction rolls back, nothing changed
    }
    // These go by device id alone. The UPDATE above has already shown that the device belongs to
    // the account, so it must come first.
    for (const char* sql : {"DELETE FROM access_tokens WHERE device_id = ?1",
                            "DELETE FROM refresh_tokens WHERE device_id = ?1"}) {
        auto s = db_->prepare(sql);
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->run());
    }
    CLOUD_TRY(tx->commit());
    return true;
}

// Resolves the hash of an access token to its account and device. Unknown, expired and revoked all
// give the same empty answer. A token ends at the very millisecond it expires: with expires_at
// 1000 it works at 999 and no longer at 1000. Nothing is written; the `used` flag is passed on, so
// a caller can see whether mark_access_used is still due.
DbResult<std::optional<Bearer>> Store::bearer(std::string_view access_hash, std::int64_t now_ms) {
    auto s = db_->prepare(
        "SELECT d.account_id, d.id, t.used FROM access_tokens t JOIN devices d ON "
        "d.id = t.device_id WHERE t.token_hash = ?1 AND t.expires_at > ?2 AND d.revoked = 0");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, access_hash));
    CLOUD_TRY((*s)->bind(2, now_ms));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Bearer>{};
    auto device = (*s)->uuid(1);
    if (!device) return std::unexpected(std::move(device.error()));
    return std::optional<Bearer>(Bearer{(*s)->int64(0), *device, (*s)->int64(2) != 0});
}

// Records that the client really received this token. retry_rotation depends on it to tell a lost
// answer from a delivered one. A token that has been removed in the meantime is no error.
DbResult<> Store::mark_access_used(std::string_view access_hash) {
    auto s = db_->prepare("UPDATE access_tokens SET used = 1 WHERE token_hash = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, access_hash));
    return (*s)->run();
}

// Looks a refresh token up without changing it. An unknown hash gives a default RefreshToken, and
// a revoked device is reported in a flag instead of being filtered out. The answer can be out of
// date by the time it is used, so rotate_refresh tests for itself whether the token is still
// current.
DbResult<RefreshToken> Store::refresh_token(std::string_view refresh_hash) {
    auto s = db_->prepare(
        "SELECT r.current, d.account_id, d.id, d.revoked FROM refresh_tokens r "
        "JOIN devices d ON d.id = r.device_id WHERE r.token_hash = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, refresh_hash));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return RefreshToken{};
    RefreshToken token;
    // A retired token keeps its row until sweep() removes it, which is how one that is presented
    // again can be told from a hash that was never issued.
    token.state = (*s)->int64(0) != 0 ? RefreshLookup::Current : RefreshLookup::Rotated;
    token.account_id = (*s)->int64(1);
    auto device = (*s)->uuid(2);
    if (!device) return std::unexpected(std::move(device.error()));
    token.device_id = *device;
    token.device_revoked = (*s)->int64(3) != 0;
    return token;
}

// Trades a current refresh token for a new pair. The old row is kept, marked as retired and
// pointing at its successors, and the new pair is inserted in the same transaction. False means
// that the old token was not current, not known or not this device's, and nothing has changed.
DbResult<bool> Store::rotate_refresh(std::string_view old_hash, const common::Uuid& device_id,
                                     std::string_view new_refresh_hash,
                                     std::string_view access_hash, std::int64_t access_expires_ms,
                                     std::int64_t now_ms) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        auto s = db_->prepare(
            "UPDATE refresh_tokens SET current = 0, retired_at = ?3, successor_hash = ?4, "
            "successor_access_hash = ?5 WHERE token_hash = ?1 AND device_id = ?2 AND "
            "current = 1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, old_hash));
        CLOUD_TRY((*s)->bind_uuid(2, device_id));
        // The moment of retirement serves twice: retry_rotation measures the time allowed for a
        // retry from it, and sweep() the time the row is kept.
        CLOUD_TRY((*s)->bind(3, now_ms));
        CLOUD_TRY((*s)->bind(4, new_refresh_hash));
        CLOUD_TRY((*s)->bind(5, access_hash));
        CLOUD_TRY((*s)->run());
        // Of two requests with the same token only the first finds current = 1; the other changes
        // no row and leaves here, so one token cannot yield two pairs.
        if (db_->changes() != 1) return false;
    }
    // If this fails, the retirement above rolls back with it, and the client can still use the old
    // token.
    CLOUD_TRY(insert_token_pair(device_id, new_refresh_hash, access_hash, access_expires_ms));
    CLOUD_TRY(tx->commit());
    return true;
}

// Inserts a current refresh token and an unused access token for the device, inside the caller's
// transaction. The refresh hash comes before the access hash here, the other way round from
// create_device; both are string views, so the compiler would not notice a swap.
DbResult<> Store::insert_token_pair(const common::Uuid& device_id, std::string_view refresh_hash,
                                    std::string_view access_hash, std::int64_t access_expires_ms) {
    {
        auto s = db_->prepare(
            "INSERT INTO refresh_tokens(token_hash, device_id, current) VALUES(?1, ?2, 1)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, refresh_hash));
        CLOUD_TRY((*s)->bind_uuid(2, device_id));
        CLOUD_TRY((*s)->run());
    }
    auto s = db_->prepare(
        "INSERT INTO access_tokens(token_hash, device_id, expires_at) VALUES(?1, ?2, ?3)");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, access_hash));
    CLOUD_TRY((*s)->bind_uuid(2, device_id));
    CLOUD_TRY((*s)->bind(3, access_expires_ms));
    return (*s)->run();
}

// Serves a client that rotated its token but never got the answer, and so presents the retired one
// again. If the pair issued then is still untouched, it is removed and a new pair takes its place.
// retired_since_ms is the earliest retirement that still counts: at time 100000 with 30000
// allowed, the caller passes 70000, and a token retired at 80000 qualifies while one retired at
// 60000 does not. Each false leaves the database as it was.
DbResult<bool> Store::retry_rotation(std::string_view old_hash, const common::Uuid& device_id,
                                     std::string_view new_refresh_hash,
                                     std::string_view access_hash, std::int64_t access_expires_ms,
                                     std::int64_t retired_since_ms) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::string successor;
    std::string successor_access;
    {
        // The token must belong to this device, be retired recently enough, have had no retry
        // before and name both successors. Rows retired before those columns existed hold NULL
        // there and find no match.
        auto s = db_->prepare(
            "SELECT successor_hash, successor_access_hash FROM refresh_tokens WHERE "
            "token_hash = ?1 AND device_id = ?2 AND current = 0 AND retried = 0 AND "
            "retired_at >= ?3 AND successor_hash IS NOT NULL AND successor_access_hash IS NOT "
            "NULL");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, old_hash));
        CLOUD_TRY((*s)->bind_uuid(2, device_id));
        CLOUD_TRY((*s)->bind(3, retired_since_ms));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return false;
        // Copied into strings that outlive this block, because the statement is reset at its end.
        successor = (*s)->text(0);
        successor_access = (*s)->text(1);
    }
    {
        // The successor's access token presented: the answer did arrive, so this is a
        // second holder of the retired token.
        auto s = db_->prepare("SELECT 1 FROM access_tokens WHERE token_hash = ?1 AND used = 1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, successor_access));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row) return false;
    }
    {
        // Only an unused successor goes: one already rotated means the token has two holders.
        auto s = db_->prepare(
            "DELETE FROM refresh_tokens WHERE token_hash = ?1 AND device_id = ?2 AND current = 1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, successor));
        CLOUD_TRY((*s)->bind_uuid(2, device_id));
        CLOUD_TRY((*s)->run());
        if (db_->changes() != 1) return false;
    }
    {
        // No count is checked: the access token may have expired and been swept already, which
        // does not stand in the way of the retry.
        auto s = db_->prepare("DELETE FROM access_tokens WHERE token_hash = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, successor_access));
        CLOUD_TRY((*s)->run());
    }
    {
        // Uses up the single retry and points the old row at the new pair. retired_at stays as it
        // was, so the row is kept no longer than it would have been without a retry.
        auto s = db_->prepare(
            "UPDATE refresh_tokens SET retried = 1, successor_hash = ?2, successor_access_hash = "
            "?3 WHERE token_hash = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, old_hash));
        CLOUD_TRY((*s)->bind(2, new_refresh_hash));
        CLOUD_TRY((*s)->bind(3, access_hash));
        CLOUD_TRY((*s)->run());
    }
    // The new refresh token starts with retried = 0, so its own rotation can be retried once in
    // turn.
    CLOUD_TRY(insert_token_pair(device_id, new_refresh_hash, access_hash, access_expires_ms));
    CLOUD_TRY(tx->commit());
    return true;
}

// Ends the access tokens of all accounts at once by moving their expiry to now, since bearer()
// wants an expiry later than now. Tokens that have already expired keep their earlier time.
// Refresh tokens are left alone, so devices stay signed in and can fetch a new pair; the rows go
// with the next sweep.
DbResult<> Store::expire_access_tokens(std::int64_t now_ms) {
    auto s = db_->prepare("UPDATE access_tokens SET expires_at = ?1 WHERE expires_at > ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, now_ms));
    return (*s)->run();
}

// Removes the token whether it is current or retired, and tells whether it was there. The access
// token issued with it is not touched and runs until its own expiry.
DbResult<bool> Store::drop_refresh_token(std::string_view refresh_hash) {
    auto s = db_->prepare("DELETE FROM refresh_tokens WHERE token_hash = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, refresh_hash));
    CLOUD_TRY((*s)->run());
    return db_->changes() == 1;
}

// Opens no transaction, because apply_push and the overload below call it inside theirs. A device
// whose row has been removed is skipped without an error.
DbResult<> Store::touch_last_sync(const common::Uuid& device_id, common::Timestamp when) {
    auto s = db_->prepare("UPDATE devices SET last_sync = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, device_id));
    CLOUD_TRY((*s)->bind(2, common::format_rfc3339_z(when)));
    return (*s)->run();
}

// Writes many stamps in one transaction, so the disk is synced once and not once for each device.
// A failure drops the whole batch, and if a device appears twice, the later entry stands.
DbResult<> Store::touch_last_sync(
    std::span<const std::pair<common::Uuid, common::Timestamp>> stamps) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& [device, when] : stamps) CLOUD_TRY(touch_last_sync(device, when));
    return tx->commit();
}

// Removes what no longer has a use and reports how many rows of each kind went. Retired refresh
// tokens have their own, separate time bound: while such a row exists, refresh_token() can
// recognise a replay as Rotated, and once it is gone the token is merely unknown. All of it
// commits together or not at all.
DbResult<SweepCounts> Store::sweep(std::int64_t now_ms, std::int64_t retired_before_ms) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    SweepCounts counts;
    // Runs one DELETE that takes a single time bound. `sql` must be a literal, as for prepare().
    // CLOUD_TRY in here returns from the lambda and not from sweep(), so each result has to be
    // tested below. The count is taken right after the run, before the next DELETE replaces it.
    const auto remove = [&](const char* sql, std::int64_t bound) -> DbResult<std::int64_t> {
        auto s = db_->prepare(sql);
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, bound));
        CLOUD_TRY((*s)->run());
        return db_->changes();
    };
    // The exact opposite of the test in bearer(): what expires at this very millisecond is already
    // refused there, so it can be removed.
    auto access = remove("DELETE FROM access_tokens WHERE expires_at <= ?1", now_ms);
    if (!access) return std::unexpected(std::move(access.error()));
    counts.access_tokens = *access;
    // Current tokens have no retirement time and are left alone. The IS NOT NULL repeats the
    // condition of the partial index on retired_at, which lets the engine use that index.
    auto retired =
        remove("DELETE FROM refresh_tokens WHERE retired_at IS NOT NULL AND retired_at <= ?1",
               retired_before_ms);
    if (!retired) return std::unexpected(std::move(retired.error()));
    counts.refresh_tokens = *retired;
    auto reset = remove("DELETE FROM reset_tokens WHERE expires_at <= ?1", now_ms);
    if (!reset) return std::unexpected(std::move(reset.error()));
    counts.reset_tokens = *reset;
    {
        // A revoked device has no tokens left; nothing reads its row again.
        auto s = db_->prepare("DELETE FROM devices WHERE revoked = 1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->run());
        counts.devices = db_->changes();
    }
    CLOUD_TRY(tx->commit());
    return counts;
}

// Replaces all codes of one kind with the given ones, so an empty list clears that kind. The other
// kind is not touched. It deletes first and inserts afterwards without a transaction of its own;
// outside one, a failure in between would leave the account with part of its codes.
DbResult<> Store::write_codes(std::int64_t account_id, std::int64_t kind,
                              const std::vector<std::string>& codes) {
    {
        auto s = db_->prepare("DELETE FROM totp_codes WHERE account_id = ?1 AND kind = ?2");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        CLOUD_TRY((*s)->bind(2, kind));
        CLOUD_TRY((*s)->run());
    }
    for (const auto& code : codes) {
        // With the old codes gone, only a code that appears twice in the list can collide, and it
        // is then stored once. IGNORE does not cover foreign keys, so an unknown account still
        // fails.
        auto s = db_->prepare(
            "INSERT OR IGNORE INTO totp_codes(account_id, kind, code, used) "
            "VALUES(?1, ?2, ?3, 0)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        CLOUD_TRY((*s)->bind(2, kind));
        // Backup codes are kept only as hashes; a stolen database gives none away.
        CLOUD_TRY((*s)->bind(3, kind == kTotpBackup ? backup_code_hash(account_id, code) : code));
        CLOUD_TRY((*s)->run());
    }
    return {};
}

// Writes the account's whole second-factor row, new or existing. It is not a partial update: a
// missing secret or confirmation time puts NULL over the stored one, and last_step is replaced
// even by a lower number.
DbResult<> Store::write_totp(std::int64_t account_id, bool enabled,
                             std::optional<std::span<const std::uint8_t>> secret,
                             std::int64_t last_step,
                             std::optional<common::Timestamp> confirmed_at) {
    auto s = db_->prepare(
        "INSERT INTO totp(account_id, enabled, secret, last_step, confirmed_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(account_id) DO UPDATE SET enabled = excluded.enabled, "
        "secret = excluded.secret, last_step = excluded.last_step, "
        "confirmed_at = excluded.confirmed_at");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind(2, std::int64_t{enabled ? 1 : 0}));
    if (secret) {
        CLOUD_TRY((*s)->bind_blob(3, *secret));
    } else {
        CLOUD_TRY((*s)->bind_null(3));
    }
    CLOUD_TRY((*s)->bind(4, last_step));
    if (confirmed_at) {
        CLOUD_TRY((*s)->bind(5, common::format_rfc3339_z(*confirmed_at)));
    } else {
        CLOUD_TRY((*s)->bind_null(5));
    }
    return (*s)->run();
}

// Sets up fixed codes without an authenticator. No secret is stored, so use_totp_code finds
// nothing in its first part and goes straight to the two code lists. Both lists are replaced, and
// a secret from before is dropped.
DbResult<> Store::set_totp(std::int64_t account_id, bool enabled,
                           const std::vector<std::string>& valid_codes,
                           const std::vector<std::string>& backup_codes) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    CLOUD_TRY(write_totp(account_id, enabled, std::nullopt, 0, std::nullopt));
    CLOUD_TRY(write_codes(account_id, kTotpValid, valid_codes));
    CLOUD_TRY(write_codes(account_id, kTotpBackup, backup_codes));
    return tx->commit();
}

// Turns on the authenticator whose secret the user has just proven with a code. proven_step
// becomes last_step, so that very code, and older ones, cannot be used again to sign in. Fixed
// codes are cleared, and the backup codes are replaced.
DbResult<> Store::enable_two_factor(std::int64_t account_id, std::span<const std::uint8_t> secret,
                                    std::int64_t proven_step, common::Timestamp now,
                                    const std::vector<std::string>& backup_codes) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    CLOUD_TRY(write_totp(account_id, true, secret, proven_step, now));
    CLOUD_TRY(write_codes(account_id, kTotpValid, {}));
    CLOUD_TRY(write_codes(account_id, kTotpBackup, backup_codes));
    return tx->commit();
}

// Moves the account to a new authenticator and starts its last_step from the step just proven. The
// backup codes are kept as they are, used marks included, unlike in enable_two_factor.
DbResult<> Store::replace_totp_secret(std::int64_t account_id, std::span<const std::uint8_t> secret,
                                      std::int64_t proven_step, common::Timestamp now) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    CLOUD_TRY(write_totp(account_id, true, secret, proven_step, now));
    // Fixed codes belong to the authenticator being replaced.
    CLOUD_TRY(write_codes(account_id, kTotpValid, {}));
    return tx->commit();
}

// All old backup codes go, spent or not. The transaction makes sure that a failure halfway leaves
// the old set in force and not a partial new one.
DbResult<> Store::replace_backup_codes(std::int64_t account_id,
                                       const std::vector<std::string>& backup_codes) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    CLOUD_TRY(write_codes(account_id, kTotpBackup, backup_codes));
    return tx->commit();
}

// Keeps the totp row but empties it: not enabled, no secret, no confirmation time. Both code lists
// have to be cleared as well, because use_totp_code looks codes up without asking whether the
// second factor is enabled.
DbResult<> Store::disable_two_factor(std::int64_t account_id) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    CLOUD_TRY(write_totp(account_id, false, std::nullopt, 0, std::nullopt));
    CLOUD_TRY(write_codes(account_id, kTotpValid, {}));
    CLOUD_TRY(write_codes(account_id, kTotpBackup, {}));
    return tx->commit();
}

// Reports whether the second factor is on, when it was confirmed and how many unspent backup codes
// remain. An account without a totp row gets the default state, which is no error.
DbResult<TwoFactorState> Store::two_factor_state(std::int64_t account_id) {
    TwoFactorState state;
    {
        auto s = db_->prepare("SELECT enabled, confirmed_at FROM totp WHERE account_id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return state;
        state.enabled = (*s)->int64(0) != 0;
        // NULL for factors that set_totp wrote, since those have no confirmation; they can be
        // enabled and still lack a time.
        if (!(*s)->is_null(1)) {
            auto confirmed = time_column(**s, 1);
            if (!confirmed) return std::unexpected(std::move(confirmed.error()));
            state.confirmed_at = *confirmed;
        }
    }
    // With the factor off the codes are not counted, and backup_codes_left keeps its default.
    if (!state.enabled) return state;
    auto s = db_->prepare(
        "SELECT COUNT(*) FROM totp_codes WHERE account_id = ?1 AND kind = ?2 AND used = 0");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind(2, kTotpBackup));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) state.backup_codes_left = (*s)->int64(0);
    return state;
}

// Tries a code against the authenticator first, then against the fixed and backup codes, and
// spends what matches. Valid means that the code was accepted and that this is already committed;
// Reused, that it matched only something spent; Invalid, that it matched nothing. The write lock
// is held from the start, so two sign-ins with the same code cannot both find it unspent.
DbResult<TotpCheck> Store::use_totp_code(std::int64_t account_id, std::string_view code,
                                         std::int64_t unix_seconds) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    bool seen_used = false;
    {
        // The authenticator's codes: each time step's code is taken once, and no
        // code of a step before the last one taken (a code seen by someone else
        // must not outlive a newer one the owner used).
        auto s = db_->prepare(
            "SELECT secret, last_step FROM totp WHERE account_id = ?1 AND enabled = 1 "
            "AND secret IS NOT NULL");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row) {
            // blob_view gives the engine's own bytes, which last only as long as the statement
            // stays on this row, so the secret is taken up before anything steps or resets it.
            const common::SecretBytes secret((*s)->blob_view(0));
            const std::int64_t last_step = (*s)->int64(1);
            std::optional<std::int64_t> fresh;
            // With last_step 100, a code that matches step 100 only marks seen_used, while one
            // that matches step 101 becomes `fresh`. Storing 101 then shuts out the codes of steps
            // 100 and 101 alike. Where several newer steps match, the last in the list is kept.
            for (const std::int64_t step : matching_totp_steps(secret, code, unix_seconds)) {
                if (step > last_step) {
                    fresh = step;
                } else {
                    seen_used = true;
                }
            }
            // Accepted here, the code is not looked up in the lists below, so no fixed or backup
            // code is spent along with it. The step is committed before Valid is returned; if the
            // commit fails, the sign-in fails too.
            if (fresh) {
                auto u = db_->prepare("UPDATE totp SET last_step = ?2 WHERE account_id = ?1");
                if (!u) return std::unexpected(std::move(u.error()));
                CLOUD_TRY((*u)->bind(1, account_id));
                CLOUD_TRY((*u)->bind(2, *fresh));
                CLOUD_TRY((*u)->run());
                CLOUD_TRY(tx->commit());
                return TotpCheck::Valid;
            }
        }
    }
    // Must be made in the same way and with the same account id as in write_codes, or no stored
    // backup code would match.
    const std::string hashed = backup_code_hash(account_id, code);
    std::optional<std::pair<std::int64_t, std::string>> usable;
    {
        // The primary key allows at most one row for each kind, so two at most. Sorting by kind
        // puts the fixed code first, and a code that is in both lists spends the fixed one and
        // leaves the backup code.
        auto s = db_->prepare(
            "SELECT kind, code, used FROM totp_codes WHERE account_id = ?1 AND "
            "((kind = ?2 AND code = ?3) OR (kind = ?4 AND code = ?5)) ORDER BY kind");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        CLOUD_TRY((*s)->bind(2, kTotpValid));
        CLOUD_TRY((*s)->bind(3, code));
        CLOUD_TRY((*s)->bind(4, kTotpBackup));
        CLOUD_TRY((*s)->bind(5, hashed));
        for (;;) {
            auto row = (*s)->step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            // A spent match does not end the search, because the same code may still be unspent in
            // the other list.
            if ((*s)->int64(2) != 0) {
                seen_used = true;
            } else if (!usable) {
                usable.emplace((*s)->int64(0), (*s)->text(1));
            }
        }
    }
    // seen_used may also have been set in the authenticator part, so an old authenticator code
    // ends up as Reused. Nothing has been written on this path, and the transaction just ends.
    if (!usable) return seen_used ? TotpCheck::Reused : TotpCheck::Invalid;
    {
        // Finds the row by the stored text carried over from the query, which is the hash for a
        // backup code and not what the user typed.
        auto s = db_->prepare(
            "UPDATE totp_codes SET used = 1 WHERE account_id = ?1 AND kind = ?2 AND code = ?3");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        CLOUD_TRY((*s)->bind(2, usable->first));
        CLOUD_TRY((*s)->bind(3, usable->second));
        CLOUD_TRY((*s)->run());
        // The row was read in this same transaction, so it must still be there; if it is not, the
        // code is not accepted.
        CLOUD_TRY(expect_one_change(*db_));
    }
    CLOUD_TRY(tx->commit());
    return TotpCheck::Valid;
}

// Stores the recovery material or replaces all of what was there. Insert and replacement both
// count as one change. An account that does not exist fails on the foreign key.
DbResult<> Store::set_recovery(std::int64_t account_id, const RecoveryMaterial& m) {
    auto s = db_->prepare(
        "INSERT INTO recovery(account_id, auth_verifier, enc_recovery_key, enc_vault_key, "
        "enc_share_ed25519_sk, enc_share_x25519_sk) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(account_id) DO UPDATE SET auth_verifier = excluded.auth_verifier, "
        "enc_recovery_key = excluded.enc_recovery_key, enc_vault_key = excluded.enc_vault_key, "
        "enc_share_ed25519_sk = excluded.enc_share_ed25519_sk, "
        "enc_share_x25519_sk = excluded.enc_share_x25519_sk");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind(2, m.auth_verifier));
    CLOUD_TRY((*s)->bind_blob(3, m.enc_recovery_key));
    CLOUD_TRY((*s)->bind_blob(4, m.enc_vault_key));
    CLOUD_TRY((*s)->bind_blob(5, m.enc_share_ed25519_sk));
    CLOUD_TRY((*s)->bind_blob(6, m.enc_share_x25519_sk));
    CLOUD_TRY((*s)->run());
    return expect_one_change(*db_);
}

// An empty optional means that none is set up, or that reset_account has removed it since.
DbResult<std::optional<RecoveryMaterial>> Store::recovery(std::int64_t account_id) {
    auto s = db_->prepare(
        "SELECT auth_verifier, enc_recovery_key, enc_vault_key, enc_share_ed25519_sk, "
        "enc_share_x25519_sk FROM recovery WHERE account_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<RecoveryMaterial>{};
    RecoveryMaterial m;
    m.auth_verifier = (*s)->text(0);
    m.enc_recovery_key = (*s)->blob(1);
    m.enc_vault_key = (*s)->blob(2);
    m.enc_share_ed25519_sk = (*s)->blob(3);
    m.enc_share_x25519_sk = (*s)->blob(4);
    return std::optional<RecoveryMaterial>(std::move(m));
}

// Earlier tokens of the account stay valid beside the new one until they expire, are dropped or a
// reset removes them. A hash that is already stored fails as a duplicate.
DbResult<> Store::add_reset_token(std::int64_t account_id, std::string_view token_hash,
                                  std::int64_t expires_ms) {
    auto s = db_->prepare(
        "INSERT INTO reset_tokens(token_hash, account_id, expires_at) VALUES(?1, ?2, ?3)");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, token_hash));
    CLOUD_TRY((*s)->bind(2, account_id));
    CLOUD_TRY((*s)->bind(3, expires_ms));
    return (*s)->run();
}

// Only looks the token up and does not spend it; drop_reset_token or reset_account removes it. As
// in bearer(), a token is no longer good at the exact millisecond it expires, and an unknown one
// gives the same empty answer.
DbResult<std::optional<std::int64_t>> Store::reset_token_account(std::string_view token_hash,
                                                                 std::int64_t now_ms) {
    auto s = db_->prepare(
        "SELECT account_id FROM reset_tokens WHERE token_hash = ?1 AND expires_at > ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, token_hash));
    CLOUD_TRY((*s)->bind(2, now_ms));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*s)->int64(0));
}

// A token that is already gone is a success, so dropping it twice does no harm.
DbResult<> Store::drop_reset_token(std::string_view token_hash) {
    auto s = db_->prepare("DELETE FROM reset_tokens WHERE token_hash = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, token_hash));
    return (*s)->run();
}

// Returns an item even when it is marked deleted. apply_push needs that, because a deletion has a
// revision too and can conflict with a client's change.
DbResult<std::optional<StoredItem>> Store::item(std::int64_t account_id, const common::Uuid& id) {
    auto s = db_->prepare("SELECT " ITEM_COLUMNS " FROM items WHERE account_id = ?1 AND id = ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind_uuid(2, id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<StoredItem>{};
    auto item = read_item(**s);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<StoredItem>(std::move(*item));
}

// Collects one page in memory by letting read_pull_page append to page.items. `since` is the
// revision the client already has, and `after` the place where the page before it ended.
DbResult<PullPage> Store::pull_items(std::int64_t account_id, std::int64_t since,
                                     const std::optional<PullCursor>& after, std::size_t limit,
                                     std::size_t max_bytes) {
    PullPage page;
    // The cap keeps a very large limit from claiming memory ahead of time; beyond 1024 items the
    // vector grows as usual.
    page.items.reserve(std::min<std::size_t>(limit, 1024));
    auto more = read_pull_page(account_id, since, after, limit, max_bytes,
                               [&page](StoredItem&& item) -> DbResult<> {
                                   page.items.push_back(std::move(item));
                                   return {};
                               });
    if (!more) return std::unexpected(std::move(more.error()));
    page.has_more = *more;
    return page;
}

// Hands the items above revision `since` to `take` one at a time, in order of revision and id, and
// returns whether more are left. The statement is the cached one and stays open while `take` runs,
// so `take` must not start another pull on this store. An error from `take` ends the page and is
// passed on.
DbResult<bool> Store::read_pull_page(std::int64_t account_id, std::int64_t since,
                                     const std::optional<PullCursor>& after, std::size_t limit,
                                     std::size_t max_bytes,
                                     const std::function<DbResult<>(StoredItem&&)>& take) {
    // One row more than asked tells whether another page follows.
    const auto fetch = static_cast<std::int64_t>(limit) + 1;
    // All rows of one push share a revision, so a page can end in the middle of one. The cursor
    // therefore compares the pair: after (7, B) come the other rows of revision 7 with ids above
    // B, then revision 8. Going by revision alone would skip those rows or send some twice.
    auto s = after ? db_->prepare("SELECT " ITEM_COLUMNS
                                  " FROM items WHERE account_id = ?1 AND revision > ?2 AND "
                                  "(revision, id) > (?4, ?5) ORDER BY revision, id LIMIT ?3")
                   : db_->prepare("SELECT " ITEM_COLUMNS
                                  " FROM items WHERE account_id = ?1 AND revision > ?2 "
                                  "ORDER BY revision, id LIMIT ?3");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind(2, since));
    CLOUD_TRY((*s)->bind(3, fetch));
    // ?4 and ?5 exist only in the statement with a cursor; binding them to the other one would
    // fail.
    if (after) {
        CLOUD_TRY((*s)->bind(4, after->revision));
        CLOUD_TRY((*s)->bind_uuid(5, after->id));
    }
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return false;
        // Tested once a further row is known to exist, so true is certain to mean more. With limit
        // 2 and three rows, the third step lands here; with two rows it ends the loop with false.
        // The byte limit is tested before an item is added: at 1000 bytes and items of 600, two go
        // out, 1200 in all. A single item above the limit still goes out, so a client cannot get
        // stuck on it.
        if (count == limit || bytes >= max_bytes) return true;
        auto item = read_item(**s);
        if (!item) return std::unexpected(std::move(item.error()));
        // Measured before the item is moved into `take`, which may leave it empty.
        bytes += sealed_bytes(*item);
        ++count;
        CLOUD_TRY(take(std::move(*item)));
    }
}

// Returns all folders changed after `since` in one list, without pages. Those marked deleted are
// included, so that clients can learn of the deletion.
DbResult<std::vector<StoredFolder>> Store::folders_since(std::int64_t account_id,
                                                         std::int64_t since) {
    auto s = db_->prepare("SELECT " FOLDER_COLUMNS
                          " FROM folders WHERE account_id = ?1 AND revision > ?2 "
                          "ORDER BY revision, id");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind(2, since));
    std::vector<StoredFolder> folders;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto folder = read_folder(**s);
        if (!folder) return std::unexpected(std::move(folder.error()));
        folders.push_back(std::move(*folder));
    }
    return folders;
}

// Writes the item exactly as given, its revision included, over any stored one. It checks for no
// conflict; apply_push does that beforehand and sets the revision. All columns are replaced, so an
// item without its own key clears a stored key.
DbResult<> Store::write_item(std::int64_t account_id, const StoredItem& item) {
    auto s = db_->prepare(
        "INSERT INTO items(account_id, id, revision, data, enc_item_key, updated_at, deleted, "
        "folder_id, favorite) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(account_id, id) DO UPDATE SET revision = excluded.revision, "
        "data = excluded.data, enc_item_key = excluded.enc_item_key, "
        "updated_at = excluded.updated_at, deleted = excluded.deleted, "
        "folder_id = excluded.folder_id, favorite = excluded.favorite");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind_uuid(2, item.id));
    CLOUD_TRY((*s)->bind(3, item.revision));
    CLOUD_TRY((*s)->bind_blob(4, item.data));
    // The template picks the blob form for a byte vector and stores NULL when there is no key,
    // which read_item turns back into an empty optional.
    CLOUD_TRY((*s)->bind_optional(5, item.enc_item_key));
    CLOUD_TRY((*s)->bind(6, common::format_rfc3339_z(item.updated_at)));
    CLOUD_TRY((*s)->bind(7, std::int64_t{item.deleted ? 1 : 0}));
    CLOUD_TRY((*s)->bind_optional_uuid(8, item.folder_id));
    CLOUD_TRY((*s)->bind(9, std::int64_t{item.favorite ? 1 : 0}));
    CLOUD_TRY((*s)->run());
    return expect_one_change(*db_);
}

// The folder counterpart of write_item: insert or overwrite whole, with the revision the caller
// has set and no check for conflicts.
DbResult<> Store::write_folder(std::int64_t account_id, const StoredFolder& folder) {
    auto s = db_->prepare(
        "INSERT INTO folders(account_id, id, name, parent_id, revision, updated_at, deleted) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(account_id, id) DO UPDATE SET name = excluded.name, "
        "parent_id = excluded.parent_id, revision = excluded.revision, "
        "updated_at = excluded.updated_at, deleted = excluded.deleted");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind_uuid(2, folder.id));
    CLOUD_TRY((*s)->bind_blob(3, folder.name));
    CLOUD_TRY((*s)->bind_optional_uuid(4, folder.parent_id));
    CLOUD_TRY((*s)->bind(5, folder.revision));
    CLOUD_TRY((*s)->bind(6, common::format_rfc3339_z(folder.updated_at)));
    CLOUD_TRY((*s)->bind(7, std::int64_t{folder.deleted ? 1 : 0}));
    CLOUD_TRY((*s)->run());
    return expect_one_change(*db_);
}

// Applies a client's changes as one transaction. Each item is accepted or put among the conflicts,
// the accepted ones and all folders get the next revision, and the account moves up to it. With
// the account at 7, an item based on 5 whose stored revision is 5 is accepted and becomes 8; one
// based on 3 whose stored revision is 6 is returned as a conflict. `force` accepts every item.
DbResult<PushOutcome> Store::apply_push(std::int64_t account_id,
                                        const std::optional<common::Uuid>& device,
                                        common::Timestamp now, const std::vector<ItemPush>& items,
                                        std::vector<StoredFolder> folders, bool force) {
    auto tx = Transaction::begin(*db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    PushOutcome outcome;
    {
        auto s = db_->prepare("SELECT revision FROM accounts WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(DbError{"account vanished during push"});
        outcome.new_revision = (*s)->int64(0);
    }
    // One number for the whole push, however many rows it writes. The transaction has held the
    // write lock since before the read, so no other push can arrive at the same number.
    const std::int64_t next = outcome.new_revision + 1;
    std::vector<std::size_t> accepted;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // All items are judged before any is written, so each is compared with the vault as it
        // stood before this push.
        auto server = item(account_id, items[i].item.id);
        if (!server) return std::unexpected(std::move(server.error()));
        // With no server version there is nothing a write could overwrite.
        if (force || !*server || (*server)->revision == items[i].base_revision) {
            accepted.push_back(i);
        } else {
            // Carries the item's position in the request and the server's version, which the
            // client needs to settle the difference. A conflict does not hold up the other items.
            outcome.conflicts.push_back({i, std::move(**server)});
        }
    }
    // When nothing was accepted and no folder was sent, the revision stays, and other devices are
    // not made to pull for nothing.
    if (!accepted.empty() || !folders.empty()) {
        for (const std::size_t i : accepted) {
            // A copy, since the request is const; the revision the client sent is overwritten so
            // that the server alone assigns them.
            StoredItem stored = items[i].item;
            stored.revision = next;
            CLOUD_TRY(write_item(account_id, stored));
            outcome.accepted.push_back(stored.id);
        }
        // Folders carry no base revision to compare, so the last writer wins. The list was passed
        // by value, which allows the revision to be set in place.
        for (auto& folder : folders) {
            folder.revision = next;
            CLOUD_TRY(write_folder(account_id, folder));
        }
        // Must commit together with the rows. If the account stayed behind, the next push would
        // give out the same number again, and a client that had already pulled up to it would miss
        // those rows.
        auto s = db_->prepare("UPDATE accounts SET revision = ?2 WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account_id));
        CLOUD_TRY((*s)->bind(2, next));
        CLOUD_TRY((*s)->run());
        CLOUD_TRY(expect_one_change(*db_));
        outcome.new_revision = next;
        outcome.raised = true;
    }
    // Stamped even when every item was a conflict, as the device did reach the service. This is
    // the overload without a transaction of its own, since one is already open here.
    if (device) CLOUD_TRY(touch_last_sync(*device, now));
    CLOUD_TRY(tx->commit());
    return outcome;
}

// Loads the whole vault into memory at once, deleted items included and without the limits of a
// pull page, so its cost grows with the account.
DbResult<std::vector<StoredItem>> Store::all_items(std::int64_t account_id) {
    auto s = db_->prepare("SELECT " ITEM_COLUMNS
                          " FROM items WHERE account_id = ?1 ORDER BY revision, id");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    std::vector<StoredItem> items;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto item = read_item(**s);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

// The lowest possible number as `since` lets each stored folder through, those at revision 0
// included, which passing 0 would leave out.
DbResult<std::vector<StoredFolder>> Store::all_folders(std::int64_t account_id) {
    return folders_since(account_id, std::numeric_limits<std::int64_t>::min());
}

}  // namespace corvane::cloud
