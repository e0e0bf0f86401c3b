#include "storage/database.hpp"

#include <sqlcipher/sqlite3.h>

#include "common/log.hpp"
#include "storage/schema.hpp"

namespace corvane::storage {
namespace {

// Read-write, create, URI file names, no engine mutex (0x8046): the owner
// serialises every use of the connection.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kKeyTextSize = 3 + 2 * kDatabaseKeySize;
// Negative: a size in KiB rather than in pages.
constexpr std::string_view kCacheSizePragma = "PRAGMA cache_size = -16384";

// A key call that fails may leave no message on the connection; fall back to
// the text of the result code so the error never reads "not an error".
StorageError key_error(sqlite3* connection, int result_code) {
    if (sqlite3_errcode(connection) == SQLITE_OK) {
        return StorageError::database(sqlite3_errstr(result_code), result_code);
    }
    return engine_error(connection, result_code);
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

std::expected<Database, StorageError> Database::open(const std::filesystem::path& path,
                                                     const crypto::DatabaseKey& key) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(StorageError::database("path contains a NUL byte"));
    }

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
    Database db(raw);  // closes the connection on every failure below
    if (opened != SQLITE_OK) {
        if (raw == nullptr)
            return std::unexpected(StorageError::database(sqlite3_errstr(opened), opened));
        return std::unexpected(engine_error(raw, opened));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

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
    // decrypt the whole file again. The cache grows only as pages are read.
    if (auto done = db.execute_batch(kCacheSizePragma); !done) return std::unexpected(done.error());

    // A keyed file whose catalogue still cannot be read is damaged beyond what
    // the engine's text would tell the user.
    if (auto probe = db.execute_batch("SELECT count(*) FROM sqlite_master"); !probe) {
        return std::unexpected(StorageError::corrupted());
    }

    if (auto migrated = run_migrations(db); !migrated) return std::unexpected(migrated.error());

    db.key_ = common::SecretBytes(key.bytes());
    common::log_info("Database opened successfully");
    return db;
}

std::expected<void, StorageError> Database::rekey(const crypto::DatabaseKey& new_key) {
    {
        const common::SecretString key_text = database_key_text(new_key.bytes());
        const int rekeyed = sqlite3_rekey_v2(connection(), "main", key_text.data(),
                                             static_cast<int>(key_text.size()));
        if (rekeyed != SQLITE_OK) return std::unexpected(key_error(connection(), rekeyed));
    }
    key_ = common::SecretBytes(new_key.bytes());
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
