#include "storage/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

#include "common/log.hpp"
#include "storage/schema.hpp"

namespace corvane::storage {
namespace {

// Read-write, URI file names, no engine mutex: the owner serialises every use of
// the connection. Create only for the paths that mean to make a vault.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kKeyTextSize = 3 + 2 * kDatabaseKeySize;
// Negative: a size in KiB rather than in pages.
constexpr std::string_view kCacheSizePragma = "PRAGMA cache_size = -65536";
constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";
// The vault file attached a second time, as the copy that is re-encrypted.
constexpr std::string_view kRekeySchema = "corvane_rekey";

// A key call that fails may leave no message on the connection; fall back to
// the text of the result code so the error never reads "not an error".
StorageError key_error(sqlite3* connection, int result_code) {
    if (sqlite3_errcode(connection) == SQLITE_OK) {
        return StorageError::database(sqlite3_errstr(result_code), result_code);
    }
    return engine_error(connection, result_code);
}

// The main database's file name; empty for a database without a file.
std::string main_file_name(sqlite3* connection) {
    const char* name = sqlite3_db_filename(connection, "main");
    return name ? std::string(name) : std::string();
}

// A URI for `path` that opens the file read-write but never creates it, even
// on a connection that was opened with the create flag.
std::string existing_file_uri(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '/' || c == '.' || c == '_' || c == '-' ||
            c == '~') {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kDigits[byte >> 4]);
            uri.push_back(kDigits[byte & 0x0f]);
        }
    }
    return uri + "?mode=rw";
}

}  // namespace

common::SecretString database_key_text(DatabaseKey key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    common::SecretString text;
    // Reserved up front so the buffer never reallocates and leaves a copy behind.
    text.reserve(kKeyTextSize);
    text.append("x'");
    for (const std::uint8_t byte : key) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    text.push_back('\'');
    return text;
}

void Database::CloseConnection::operator()(sqlite3* connection) const noexcept {
    // close_v2 also copes with a statement that outlives the handle by mistake.
    sqlite3_close_v2(connection);
}

std::expected<Database, StorageError> Database::connect(
    const std::filesystem::path& path, const crypto::DatabaseKey& key, bool may_create,
    std::shared_ptr<const common::Clock> clock) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(StorageError::database("path contains a NUL byte"));
    }

    // A new vault is made 0600 before the engine opens it: the engine gives the file the
    // process's default mode, and the log and index it makes beside it take the main file's.
    // A link at the name is followed, as the engine follows it, so that the file it opens
    // is the one made here.
    if (may_create && !native.empty() && native != ":memory:" && !native.starts_with("file:")) {
        const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);  // a failure here is the engine's to report below
    }

    sqlite3* raw = nullptr;
    const int flags = kOpenFlags | (may_create ? SQLITE_OPEN_CREATE : 0);
    const int opened = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
    Database db(raw, std::move(clock));  // closes the connection on every failure below
    if (opened != SQLITE_OK) {
        if (raw == nullptr)
            return std::unexpected(StorageError::database(sqlite3_errstr(opened), opened));
        return std::unexpected(engine_error(raw, opened));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    if (!may_create) {
        // Without the create flag the engine refuses a missing file, but it
        // would still take an empty one (or none at all) for a new database.
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
            file == nullptr || file->pMethods == nullptr) {
            return std::unexpected(StorageError::database("database has no file", SQLITE_CANTOPEN));
        }
        sqlite3_int64 size = 0;
        if (const int sized = file->pMethods->xFileSize(file, &size); sized != SQLITE_OK) {
            return std::unexpected(StorageError::database(sqlite3_errstr(sized), sized));
        }
        if (size == 0) {
            return std::unexpected(StorageError::database("database file is empty", SQLITE_NOTADB));
        }
    }

    {
        // The key goes straight to the codec (what the key pragma does with its
        // value), so it never becomes part of an SQL text.
        const common::SecretString key_text = database_key_text(key.bytes());
        const int keyed =
            sqlite3_key_v2(raw, "main", key_text.data(), static_cast<int>(key_text.size()));
        if (keyed != SQLITE_OK) return std::unexpected(key_error(raw, keyed));
    }

    // Setting the journal mode is the first statement that reads the file: a
    // wrong key or a file that is not a database fails there.
    for (const std::string_view pragma :
         {"PRAGMA cipher_memory_security = ON", "PRAGMA journal_mode = WAL",
          "PRAGMA foreign_keys = ON"}) {
        if (auto done = db.execute_batch(pragma); !done) return std::unexpected(done.error());
    }
    // A listing reads every item page; with the engine's default 2 MiB cache a
    // vault of a few thousand items no longer fits, and each listing would
    // decrypt the whole file again. An item of tens of megabytes (a long note
    // with its full history) is read page by page on every open and every save;
    // at 64 MiB it is still in memory the next time. The cache grows only as
    // pages are read, so a small vault never uses it all.
    if (auto done = db.execute_batch(kCacheSizePragma); !done) return std::unexpected(done.error());

    // A keyed file whose catalogue still cannot be read is damaged beyond what
    // the engine's text would tell the user.
    if (auto probe = db.execute_batch(kProbe); !probe) {
        return std::unexpected(StorageError::corrupted());
    }
    return db;
}

std::expected<Database, StorageError> Database::open_with(
    const std::filesystem::path& path, const crypto::DatabaseKey& key, bool may_create,
    std::shared_ptr<const common::Clock> clock) {
    auto db = connect(path, key, may_create, std::move(clock));
    if (!db) return db;
    if (auto migrated = run_migrations(*db); !migrated) return std::unexpected(migrated.error());
    if (auto indexed = ensure_lookup_indexes(*db); !indexed)
        return std::unexpected(indexed.error());
    common::log_info("Database opened successfully");
    return db;
}

std::expected<Database, StorageError> Database::open(const std::filesystem::path& path,
                                                     const crypto::DatabaseKey& key,
                                                     std::shared_ptr<const common::Clock> clock) {
    return open_with(path, key, false, std::move(clock));
}

std::expected<Database, StorageError> Database::open_or_create(
    const std::filesystem::path& path, const crypto::DatabaseKey& key,
    std::shared_ptr<const common::Clock> clock) {
    return open_with(path, key, true, std::move(clock));
}

// The engine's rekey answers OK whatever happened: when its write transaction
// cannot begin (another connection holds the write lock) it rolls back with the
// connection's write key already switched, and when its commit fails (a full
// disk) it switches the read key too. Either way the connection would go on
// writing pages under a key the file does not have. So the rekey runs on a
// second attachment of the same file, which carries a copy of this
// connection's key, and this connection is left alone until a fresh connection
// has proven the new key; then that connection takes its place.
std::expected<void, StorageError> Database::rekey(const crypto::DatabaseKey& new_key) {
    if (in_transaction()) {
        return std::unexpected(StorageError::database("cannot rekey inside a transaction"));
    }
    const std::string path = main_file_name(connection());
    if (path.empty()) return rekey_in_place(new_key);

    // The write lock must be free now; the proof below also catches a writer
    // that takes it between this check and the rekey's own transaction.
    if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
    rollback_quietly();

    // Should the file have been moved away meanwhile, nothing is created in its place.
    if (auto attached = execute("ATTACH DATABASE ?1 AS corvane_rekey", existing_file_uri(path));
        !attached) {
        return std::unexpected(attached.error());
    }
    // A failed commit leaves the attachment inside its write transaction, and no
    // statement names it; a connection-wide rollback ends it, so it can go.
    auto detach = [this] {
        if (execute_batch("BEGIN")) rollback_quietly();
        if (auto detached = execute_batch("DETACH DATABASE corvane_rekey"); !detached) {
            common::log_warn("Rekey attachment could not be detached: " +
                             detached.error().message());
        }
    };
    {
        const common::SecretString key_text = database_key_text(new_key.bytes());
        const int rekeyed = sqlite3_rekey_v2(connection(), kRekeySchema.data(), key_text.data(),
                                             static_cast<int>(key_text.size()));
        if (rekeyed != SQLITE_OK) {
            StorageError error = key_error(connection(), rekeyed);
            detach();
            return std::unexpected(std::move(error));
        }
    }

    auto fresh = connect(path, new_key, false, clock_);
    if (!fresh) {
        detach();
        // Reading again under the old key tells a rekey that did not happen
        // (the file is as it was) from one whose proof alone failed.
        if (execute_batch(kProbe)) {
            common::log_error("Database rekey did not take effect; the old key stays");
            return std::unexpected(StorageError::database(
                "rekey did not take effect; the database keeps its old key", SQLITE_ABORT));
        }
        fresh = connect(path, new_key, false, clock_);
        if (!fresh) {
            common::log_error("Database rekey could not be verified: neither key reads the file");
            return std::unexpected(StorageError::database(
                "rekey could not be verified: neither key reads the database",
                fresh.error().engine_code()));
        }
    }
    // Closes the old connection and its attachment; nothing else reads the log
    // now, so the checkpoint below can move every page.
    connection_ = std::move(fresh->connection_);

    // The engine leaves the re-encrypted pages in the log, and the main file
    // keeps them under the old key until a checkpoint: a copy of the file alone
    // would still open with it.
    if (auto checkpoint = wal_checkpoint(); !checkpoint) {
        common::log_warn("Checkpoint after rekey did not complete: " +
                         checkpoint.error().message());
    }
    common::log_info("Database rekeyed successfully");
    return {};
}

// A database without a file has no pages at rest to re-encrypt or to prove.
std::expected<void, StorageError> Database::rekey_in_place(const crypto::DatabaseKey& new_key) {
    const common::SecretString key_text = database_key_text(new_key.bytes());
    const int rekeyed =
        sqlite3_rekey_v2(connection(), "main", key_text.data(), static_cast<int>(key_text.size()));
    if (rekeyed != SQLITE_OK) return std::unexpected(key_error(connection(), rekeyed));
    common::log_info("Database rekeyed successfully");
    return {};
}

std::expected<bool, StorageError> Database::integrity_check() {
    auto first =
        query_one("PRAGMA integrity_check", [](const Row& row) { return row.get_text(0); });
    if (!first) return std::unexpected(first.error());
    if (*first == "ok") return true;
    common::log_error("Integrity check failed: " + *first);
    return false;
}

std::expected<void, StorageError> Database::wal_checkpoint() {
    struct Outcome {
        std::int64_t busy, log_frames, checkpointed;
    };
    auto outcome = query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                             [](const Row& row) -> std::expected<Outcome, StorageError> {
                                 auto busy = row.get_int64(0);
                                 if (!busy) return std::unexpected(busy.error());
                                 auto log_frames = row.get_int64(1);
                                 if (!log_frames) return std::unexpected(log_frames.error());
                                 auto checkpointed = row.get_int64(2);
                                 if (!checkpointed) return std::unexpected(checkpointed.error());
                                 return Outcome{*busy, *log_frames, *checkpointed};
                             });
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->busy != 0) {
        return std::unexpected(StorageError::backup(
            "WAL checkpoint remained busy (" + std::to_string(outcome->checkpointed) + "/" +
            std::to_string(outcome->log_frames) + " frames copied)"));
    }
    common::log_info("WAL checkpoint completed");
    return {};
}

std::expected<Statement, StorageError> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(connection(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK) return std::unexpected(engine_error(connection(), rc));
    if (raw == nullptr) return std::unexpected(StorageError::database("statement is empty"));
    return statement;
}

std::expected<void, StorageError> Database::execute_batch(std::string_view sql) {
    // Statement by statement rather than through sqlite3_exec, so that the text
    // need not be NUL-terminated.
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc =
            sqlite3_prepare_v2(connection(), next, static_cast<int>(end - next), &raw, &tail);
        Statement statement(raw);
        if (rc != SQLITE_OK) return std::unexpected(engine_error(connection(), rc));
        if (tail == nullptr || tail <= next) break;
        next = tail;
        if (raw == nullptr) continue;  // white space or a comment
        if (auto ran = statement.run(); !ran) return ran;
    }
    return {};
}

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(connection()); }
std::int64_t Database::total_changes() const noexcept {
    return sqlite3_total_changes64(connection());
}

bool Database::in_transaction() const noexcept { return sqlite3_get_autocommit(connection()) == 0; }

std::expected<void, StorageError> Database::commit() {
    auto committed = execute_batch("COMMIT");
    if (!committed && in_transaction()) rollback_quietly();
    return committed;
}

void Database::rollback_quietly() noexcept { (void)execute_batch("ROLLBACK"); }

std::expected<Transaction, StorageError> Database::begin_deferred() {
    if (auto begun = execute_batch("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
    return Transaction(connection());
}

Transaction::~Transaction() {
    if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
        sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

std::expected<void, StorageError> Transaction::commit() {
    sqlite3* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr)
        return std::unexpected(StorageError::database("transaction is not open"));
    const int rc = sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    StorageError error = engine_error(connection, rc);
    // Same rule as Database::commit: a failed commit never leaves the
    // transaction open for later statements to join.
    if (sqlite3_get_autocommit(connection) == 0) {
        sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return std::unexpected(std::move(error));
}

}  // namespace corvane::storage
