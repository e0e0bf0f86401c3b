/*
 * Wraps the SQLite C API in owning types that report failures as DbResult values. A Connection
 * compiles SQL once and caches the Statement; the caller binds parameters, steps, reads columns of
 * the current row, and resets before the next use. A Transaction spans several such uses and rolls
 * back unless commit() succeeds. Error details live in the connection, so they are fetched
 * straight after the call that failed.
 */
#include "cloud/sqlite.hpp"

#include <algorithm>

#include <sqlcipher/sqlite3.h>

namespace corvane::cloud {

Statement::~Statement() { sqlite3_finalize(statement_); }

namespace {

// The low byte of an extended code is its primary code, so the mask catches each variant of
// SQLITE_FULL (13). A read error of 266, for instance, masks to 10 and does not count as full.
DbError engine_error(sqlite3* db) {
    return DbError{sqlite3_errmsg(db), (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_FULL};
}

}  // namespace

DbError Statement::error() const { return engine_error(sqlite3_db_handle(statement_)); }

// Parameter indexes start at 1, while the column indexes of the readers below start at 0. SQLite
// refuses to bind to a statement that has been stepped and not reset.
DbResult<> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

DbResult<> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer need
    // not outlive this call.
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

DbResult<> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob must stay a blob, not turn into NULL.
    static constexpr std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? &kEmpty : bytes.data();
    if (sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

DbResult<> Statement::bind_uuid(int index, const common::Uuid& id) {
    return bind_blob(index, id.bytes);
}

DbResult<> Statement::bind_optional_uuid(int index, const std::optional<common::Uuid>& id) {
    if (!id) return bind_null(index);
    return bind_uuid(index, *id);
}

DbResult<> Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return std::unexpected(error());
    return {};
}

DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

DbResult<> Statement::run() {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (*stepped) return std::unexpected(DbError{"statement returned rows"});
    return {};
}

// sqlite3_reset repeats the error of the last step, which step() already reported, so its result
// is dropped. It keeps the bindings, hence the second call: a parameter not bound again becomes
// NULL, not the previous value.
void Statement::reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool Statement::is_null(int column) const noexcept {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const noexcept {
    return sqlite3_column_int64(statement_, column);
}

std::string Statement::text(int column) const {
    // Fetched before the size, because this call may convert the value to UTF-8 and the byte count
    // must be that of the converted text.
    const auto* data = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The view points into SQLite's memory and ends with the next step or reset; blob() makes a
// lasting copy. NULL and a zero-length blob both come back empty, so is_null() has to tell them
// apart.
std::span<const std::uint8_t> Statement::blob_view(int column) const noexcept {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::vector<std::uint8_t> Statement::blob(int column) const {
    const auto view = blob_view(column);
    return {view.begin(), view.end()};
}

std::optional<std::vector<std::uint8_t>> Statement::optional_blob(int column) const {
    if (is_null(column)) return std::nullopt;
    return blob(column);
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

DbResult<common::Uuid> Statement::uuid(int column) const {
    const auto bytes = blob_view(column);
    common::Uuid id;
    if (bytes.size() != id.bytes.size())
        return std::unexpected(DbError{"a stored id is not 16 bytes"});
    std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
    return id;
}

DbResult<std::optional<common::Uuid>> Statement::optional_uuid(int column) const {
    if (is_null(column)) return std::optional<common::Uuid>();
    auto id = uuid(column);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional(*id);
}

DbResult<common::Timestamp> Statement::time(int column) const {
    auto parsed = common::parse_rfc3339(text(column));
    if (!parsed) return std::unexpected(DbError{"stored time does not parse: " + parsed.error()});
    return *parsed;
}

DbResult<std::optional<common::Timestamp>> Statement::optional_time(int column) const {
    if (is_null(column)) return std::optional<common::Timestamp>();
    auto at = time(column);
    if (!at) return std::unexpected(std::move(at.error()));
    return std::optional<common::Timestamp>(*at);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed. Closing a null handle does nothing.
        DbError error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    cache_.clear();  // statements first: a connection with live statements does not close
    sqlite3_close(db_);
}

DbError Connection::error() const { return engine_error(db_); }

DbResult<> Connection::exec(const char* sql) {
    char* message = nullptr;
    if (const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &message); code != SQLITE_OK) {
        DbError error{message != nullptr ? message : sqlite3_errmsg(db_),
                      (code & 0xFF) == SQLITE_FULL};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

// Callers with the same SQL share one Statement, so one use has to end before the next begins. A
// failed compile is not cached, and the unique_ptr keeps a Statement's address fixed while the
// cache grows.
DbResult<StatementUse> Connection::prepare(const char* sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK)
            return std::unexpected(error());
        found = cache_.emplace(sql, std::make_unique<Statement>(statement)).first;
    }
    return StatementUse(*found->second);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

DbResult<Transaction> Transaction::begin(Connection& connection) {
    // IMMEDIATE takes the write lock now, so a conflict with another writer shows up here and not
    // halfway through the work.
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(std::move(begun.error()));
    return Transaction(connection);
}

// Clearing the source keeps its destructor from rolling back the transaction that the new object
// now owns.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    // SQLite may have rolled back by itself already, for example on a full disk; ROLLBACK then
    // fails with nothing left to undo, so its result is ignored.
    if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
}

// Needs a live connection_, so it must not be called on a moved-from transaction or again after a
// success.
DbResult<> Transaction::commit() {
    auto committed = connection_->exec("COMMIT");
    if (!committed) return committed;  // the destructor rolls back what is left
    connection_ = nullptr;
    return {};
}

}  // namespace corvane::cloud
